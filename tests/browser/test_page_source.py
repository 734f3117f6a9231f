"""Properties of the editor page's source that need no browser: self-contained, relative, text-only."""
import re

from page_csp import PAGE, policy_hash, script_hash

HTML = PAGE.read_text(encoding="utf-8")
SCRIPT = re.search(r"<script>(.*?)</script>", HTML, re.S).group(1)


def test_policy_allows_exactly_the_inline_script():
    assert policy_hash(HTML) == script_hash(HTML), "run: python tests/browser/page_csp.py --fix"


def test_page_loads_nothing_from_elsewhere():
    assert re.findall(r"""(?:src|href)\s*=\s*["'](?!data:|#)""", HTML) == []
    assert re.findall(r"@import|url\(", HTML) == []
    assert re.findall(r"https?://", HTML) == []


def test_requests_are_relative_to_the_page():
    urls = re.findall(r"api\('(?:GET|POST)', '([^']*)'", SCRIPT)
    assert urls and all(not url.startswith("/") for url in urls)
    assert "yaml/?comment=" in SCRIPT


def test_script_never_parses_text_as_html():
    for sink in ("innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
                 "createContextualFragment", "srcdoc"):
        assert sink not in SCRIPT
