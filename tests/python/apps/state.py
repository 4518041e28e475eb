"""Set by the serving script: a MetricsCollector on the running engine's buffer."""

COLLECTOR = None
