"""Number formatting shared by the benchmark scripts."""


def human(value: float, unit: str = "") -> str:
    """1234567 -> "1.23M", 4321 -> "4.32k", 12 -> "12" (then `unit`)."""
    for suffix, scale in (("M", 1e6), ("k", 1e3)):
        if value >= scale:
            return f"{value / scale:.2f}{suffix}{unit}"
    return f"{value:.0f}{unit}"
