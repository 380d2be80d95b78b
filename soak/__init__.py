# Load, fault and crash tests of the real program against the stand-in services (`make soak`).
