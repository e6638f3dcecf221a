"""python -m velkora_fit: the velkora-fit command line."""

from .cli import main

raise SystemExit(main())
