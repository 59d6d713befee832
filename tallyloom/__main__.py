"""`python -m tallyloom`: the tallyloom command."""

from tallyloom.cli import main

main()
