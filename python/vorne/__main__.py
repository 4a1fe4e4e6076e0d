"""``python -m vorne COMMAND ...``: the package's command line."""

import sys

from vorne.cli import main

if __name__ == "__main__":
    sys.exit(main())
