"""Keeps the editor page's Content-Security-Policy hash in step with its inline script.

    python tests/browser/page_csp.py          # report whether the hash is current
    python tests/browser/page_csp.py --fix    # write the current hash into the page
"""
import base64
import hashlib
import re
import sys
from pathlib import Path

PAGE = Path(__file__).resolve().parents[2] / "morvane" / "static" / "index.html"
SCRIPT = re.compile(r"<script>(.*?)</script>", re.S)
POLICY_HASH = re.compile(r"script-src 'sha256-([^']*)'")


def script_hash(html: str) -> str:
    scripts = SCRIPT.findall(html)
    assert len(scripts) == 1, "the page has exactly one inline script"
    return base64.b64encode(hashlib.sha256(scripts[0].encode("utf-8")).digest()).decode("ascii")


def policy_hash(html: str) -> str:
    return POLICY_HASH.search(html).group(1)


def main(argv) -> int:
    html = PAGE.read_text(encoding="utf-8")
    current = script_hash(html)
    if policy_hash(html) == current:
        print("hash is current")
        return 0
    if "--fix" in argv:
        PAGE.write_text(POLICY_HASH.sub(f"script-src 'sha256-{current}'", html, count=1), encoding="utf-8")
        print(f"wrote sha256-{current}")
        return 0
    print(f"stale: the script hashes to sha256-{current}; run with --fix")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
