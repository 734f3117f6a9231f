"""Asks one UserSelect question on the console and prints the answer as `ANSWER <json>`.

Usage: select_driver.py single|multiple required|optional OPTION...
"""
import json
import sys

from morvane.cli import UserSelect

mode, required, *options = sys.argv[1:]
select = UserSelect(options, title="Pick a colour", desc="**Colours** on offer", required=required == "required")
answer = select.single_select() if mode == "single" else select.multiple_select()
print("ANSWER " + json.dumps(answer), flush=True)
