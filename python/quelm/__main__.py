"""``python -m quelm MODULE:ATTR [options]``."""

import sys

from quelm._cli import main

if __name__ == "__main__":
    sys.exit(main())
