"""Keyboard use of the editor page: focus stays where the user acted."""
import pytest

pytest.importorskip("selenium")

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

from demo_app import create_app  # noqa: E402


@pytest.fixture(scope="module")
def page_url(serve):
    return serve(create_app("/config")).url("/config/")


def active_id(editor):
    return editor.driver.switch_to.active_element.get_attribute("id")


@pytest.mark.parametrize("path", ["server.tls", "features.rate_limit_per_minute"])
def test_space_on_a_null_checkbox_keeps_focus_on_it(make_editor, page_url, path):
    editor = make_editor(page_url)
    box_id = f"n-{path}"
    for _ in range(2):  # tick, then untick
        editor.driver.find_element(By.ID, box_id).send_keys(Keys.SPACE)
        editor.wait_idle()
        assert active_id(editor) == box_id


def test_skip_link_moves_focus_into_the_form(make_editor, page_url):
    editor = make_editor(page_url)
    editor.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.TAB)
    assert editor.driver.switch_to.active_element.get_attribute("class") == "skip"
    editor.driver.switch_to.active_element.send_keys(Keys.ENTER)
    assert active_id(editor) == "form"
    editor.driver.switch_to.active_element.send_keys(Keys.TAB)
    assert editor.js("return document.getElementById('form').contains(document.activeElement)")
