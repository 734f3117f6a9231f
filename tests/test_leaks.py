"""Reference and memory leaks: every public operation, repeated many times, leaves live objects and memory flat.

Each group of operations is warmed up (so that lazily built schemas, imports and bounded library
caches settle), then measured over a fixed number of rounds: live GC objects per type, the
interpreter's allocated blocks, bytes traced by tracemalloc, resident memory and the reference
counts of the objects handed in must not grow with the number of rounds. A leak of one object,
block or reference per round reaches the bounds used here; a leak per call exceeds them."""
import functools
import gc
import os
import sys
import tracemalloc
import typing
import warnings
import weakref
from collections import Counter

import pydantic
import pytest
import yaml
from fastapi import FastAPI
from loguru import logger
from pydantic import create_model

import morvane
import morvane.cli
from morvane import (ConfigNode, UserSelect, add_multi_type_field, add_union_field, print_md,
                     set_discriminator, set_doc, set_title)
from morvane.utils import (ValidationResult, YamlResponse, convert_text_to_comment, get_blank_repr_for_field,
                           remove_intent_of_text)
from reliability_models import APP_DATA, App, Endpoint, Limits, Port

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from fastapi.testclient import TestClient

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
# The address sanitizer keeps freed memory in quarantine, which resident memory then counts.
SANITIZED = bool(os.environ.get("MORVANE_SANITIZED"))
# Bounds for the growth over the measured rounds; a per-call leak exceeds them many times over.
MAX_OBJECT_GROWTH = 40
MAX_TRACED_GROWTH = 192 * 1024  # allocations above 512 bytes bypass the block count
MAX_RSS_GROWTH = 24 * 1024 * 1024

RESULTS = {}

pytestmark = pytest.mark.leak


def feature_built(call):
    """False while an operation still raises the placeholder NotImplementedError."""
    try:
        call()
    except NotImplementedError:
        return False
    except Exception:
        pass
    return True


def clear_library_caches():
    """Empties the bounded caches of the libraries (typing's generic aliases, FastAPI's endpoint
    classification), which keep the most recent classes and handlers alive by design."""
    for cleanup in getattr(typing, "_cleanups", []):
        cleanup()
    for module_name in ("fastapi.dependencies.models", "fastapi.dependencies.utils", "fastapi._compat"):
        module = sys.modules.get(module_name)
        for value in vars(module).values() if module else ():
            if isinstance(value, functools._lru_cache_wrapper):
                value.cache_clear()
    gc.collect()
    gc.collect()


def live_object_counts():
    clear_library_caches()
    return Counter(f"{type(o).__module__}.{type(o).__qualname__}" for o in gc.get_objects())


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def traced_bytes(snapshot):
    filters = [tracemalloc.Filter(False, tracemalloc.__file__), tracemalloc.Filter(False, "<unknown>")]
    return sum(stat.size for stat in snapshot.filter_traces(filters).statistics("filename"))


@pytest.fixture(autouse=True)
def quiet_logger():
    """The prompt fallbacks and mock retries log warnings: count them instead of printing them."""
    warned = Counter()
    logger.remove()
    logger.add(lambda message: warned.update(["warning"]), level="WARNING")
    yield warned
    logger.remove()
    logger.add(sys.stderr)


@pytest.fixture(scope="module", autouse=True)
def summary():
    """Prints the calls measured and the growth seen per group (read it with -s)."""
    yield
    print(f"\nleak test: {sum(r['calls'] for r in RESULTS.values())} public calls measured")
    for name, result in RESULTS.items():
        print(f"  {name}: {result}")


def measure(name, operation, rounds, warmup, watched=(), traced=True, block_bound=None):
    """Runs `operation` (which returns how many public calls it made) `warmup` times, then
    `rounds` times under measurement, and checks that nothing grew with the rounds. Tracing
    allocations slows the library-heavy groups (prompts, HTTP) tenfold; those rely on the
    interpreter's count of allocated blocks alone."""
    # The first census and cache clearing set off one-time allocations of their own (about a
    # hundred objects); they belong to the warm-up, not to the measured rounds.
    live_object_counts()
    for _ in range(warmup):
        operation()
    if traced:
        tracemalloc.start()
    for _ in range(max(3, warmup // 2 if traced else rounds // 10)):  # lets allocations under tracing settle
        operation()
    objects_before = live_object_counts()
    refcounts = [sys.getrefcount(obj) for obj in watched]
    total_refs = getattr(sys, "gettotalrefcount", lambda: 0)()
    measure_rss = not traced and not SANITIZED  # tracemalloc's own tables would count too
    rss_before = resident_bytes() if measure_rss else None
    traced_before = traced_bytes(tracemalloc.take_snapshot()) if traced else None
    gc.collect()
    blocks_before = sys.getallocatedblocks()

    calls = sum(operation() for _ in range(rounds))

    clear_library_caches()
    blocks_after = sys.getallocatedblocks()
    if traced:
        traced_after = traced_bytes(tracemalloc.take_snapshot())
        tracemalloc.stop()
    objects_after = live_object_counts()
    growth = {
        "calls": calls,
        "objects": sum(objects_after.values()) - sum(objects_before.values()),
        "blocks": blocks_after - blocks_before,
        "traced": traced_after - traced_before if traced else None,
        "rss": resident_bytes() - rss_before if measure_rss else None,
        "refs": getattr(sys, "gettotalrefcount", lambda: 0)() - total_refs,
    }
    RESULTS[name] = growth
    grown = dict(objects_after - objects_before)
    assert sum(grown.values()) <= MAX_OBJECT_GROWTH, grown
    # The block count also moves with the allocator's and the libraries' own churn (up to about
    # 1.2 blocks per round seen after earlier tests in the same process); a leak that the object,
    # traced-memory and refcount checks above miss still shows as steady growth past two per round.
    assert growth["blocks"] < (block_bound or 2 * rounds), growth
    assert not traced or growth["traced"] <= MAX_TRACED_GROWTH, growth
    assert not measure_rss or growth["rss"] <= MAX_RSS_GROWTH, growth
    assert growth["refs"] < rounds, growth
    assert [sys.getrefcount(obj) for obj in watched] == refcounts


# ---- operation groups ----------------------------------------------------------------------

class Member(ConfigNode):
    """A member model."""

    size: int = 1


class Other(ConfigNode):
    flag: bool = False


def fresh_class(name, **fields):
    # A class statement inside a function would make pydantic keep that frame's locals.
    return create_model(name, __base__=ConfigNode, __module__=__name__, **fields)


def decorators_round():
    titled = set_title("  A   title  ")(fresh_class("Titled", x=(int, 1)))
    documented = set_doc("\n    Doc line.\n      more\n")(titled)
    tagged = set_discriminator("kind")(Member)
    plain_union = add_union_field("choice", [Member, Other])(Other)
    tagged_union = add_union_field("choice", iter([Member, Other]), discriminator="kind",
                                   field_title="Choice", field_doc="One of two.")(documented)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        deprecated = add_multi_type_field("other", (Member,))(Other)
    assert tagged.get_title() == "MemberWithDiscriminator" and tagged_union.get_title() == "A title"
    assert set(plain_union.model_fields) == {"flag", "choice"} and "other" in deprecated.model_fields
    tagged_union.model_validate({"x": 2, "choice": {"kind": "Member", "size": 3}})
    try:
        set_title(5)
    except TypeError:
        pass
    try:
        set_discriminator("kind")(int)
    except AttributeError:
        pass
    return 9


def test_decorated_classes_do_not_leak():
    measure("decorators", decorators_round, rounds=150, warmup=150, watched=(Member, Other, ConfigNode))


def test_decorated_classes_are_freed():
    created = []
    for _ in range(20):
        cls = add_union_field("choice", [Member, Other], discriminator="kind")(
            set_doc("doc")(set_title("t")(fresh_class("Fresh"))))
        cls.mock()
        cls.get_api_router()
        created.append(weakref.ref(cls))
    del cls
    clear_library_caches()
    assert [ref for ref in created if ref() is not None] == []


INSTANCE = App.model_validate(APP_DATA)


def metadata_round():
    node = INSTANCE
    App.get_title(), App.get_doc(), App.get_comment(), node.title, node.doc
    node.endpoint.port.get_comment(), node.verify_constraints(), node.edit_data_dict({})
    node.get_data_dict(), node.get_data_dict({"seed": 1}), node.limits.get_data_dict()
    for bad_call in (lambda: node.get_data_dict(1, 2), lambda: App.get_title(1), lambda: node.edit_data_dict(),
                     lambda: ConfigNode.get_comment.__func__(object)):
        try:
            bad_call()
        except (TypeError, AttributeError):
            pass
    return 16


def test_metadata_and_data_dict_do_not_leak():
    measure("metadata", metadata_round, rounds=2000, warmup=2000, watched=(INSTANCE, App, INSTANCE.endpoint))


INVALID_DATA = {"name": 3, "endpoint": {"port": 0}, "limits": {"low": 9, "high": 2}, "storage": {"kind": "Tape"}}


class Picky(ConfigNode):
    value: int = 0

    def verify_constraints(self):
        if self.value == 1:
            raise KeyError("one")
        if self.value == 2:
            raise ValueError("two")


def validation_round():
    assert App.get_validate_result(APP_DATA).result
    assert not App.get_validate_result(INVALID_DATA).result
    assert not App.get_validate_result([1, 2]).result
    assert not Picky.get_validate_result({"value": 2}).result
    try:
        Picky.get_validate_result({"value": 1})
    except KeyError:
        pass
    try:
        App.model_validate(INVALID_DATA)
    except pydantic.ValidationError:
        pass
    try:
        App.get_validate_result()
    except TypeError:
        pass
    App.model_validate(APP_DATA), Port(80), Limits(low=1, high=2)
    return 10


def test_validation_does_not_leak():
    measure("validation", validation_round, rounds=1000, warmup=2000, watched=(App, Picky))


class Hopeless(ConfigNode):
    value: int = 0

    def verify_constraints(self):
        raise ValueError("never valid")


class Choosy(ConfigNode):
    """Asks which member to use."""

    pick: typing.Union[Member, Other]
    nested: Endpoint = Endpoint()


def mock_round():
    App.mock(), App.mock_with_default(), App.mock_with_blank(), Port.mock(), Limits.mock_with_blank()
    return 5


def test_mock_does_not_leak():
    measure("mock", mock_round, rounds=200, warmup=100, watched=(App, Limits), traced=False)


def prompt_round():
    Choosy.mock_cli()
    UserSelect(["a", "b", "c"], title="Pick", desc="*Choose* one").single_select()
    UserSelect(["a", "b", "c"], required=False).multiple_select()
    UserSelect(["only"]).single_select(), UserSelect([]).multiple_select()
    try:
        UserSelect()
    except TypeError:
        pass
    return 8


class FailingPrompt:
    """Stands in for noneprompt's prompts: fails at once, as a prompt without a terminal does."""

    def __init__(self, title, choices):
        pass

    def prompt(self):
        raise OSError("no terminal")


def test_prompt_fallbacks_do_not_leak(quiet_logger, capsys, monkeypatch):
    monkeypatch.setattr(morvane.cli, "ListPrompt", FailingPrompt)
    monkeypatch.setattr(morvane.cli, "CheckboxPrompt", FailingPrompt)
    # rich renders each description anew, which makes the block count noisy: two blocks per round.
    measure("prompt fallbacks", prompt_round, rounds=150, warmup=150, watched=(Choosy,), block_bound=2 * 150)
    assert quiet_logger["warning"] >= 150 * 3
    capsys.readouterr()


def test_real_prompts_without_terminal_do_not_leak(quiet_logger, capsys):
    # prompt_toolkit's own allocations make the block count noisy here: the bound is four blocks per round.
    measure("prompts without a terminal", prompt_round, rounds=60, warmup=40, watched=(Choosy,), traced=False,
            block_bound=4 * 60)
    assert quiet_logger["warning"] >= 60 * 3
    capsys.readouterr()


def mock_giving_up_round():
    try:
        Hopeless.mock()
    except RuntimeError:
        pass
    return 1


def test_mock_giving_up_does_not_leak():
    # 1000 attempts per call: a few calls are enough to show a per-attempt leak.
    measure("mock gives up", mock_giving_up_round, rounds=3, warmup=1, watched=(Hopeless,), traced=False,
            block_bound=1000)


def print_round():
    print_md("# Title\n\n* item\n\n`code`")
    return 1


def test_print_md_does_not_leak(capsys):
    measure("print_md", print_round, rounds=200, warmup=20)
    capsys.readouterr()


def utils_round():
    convert_text_to_comment("  Port to listen on\n  (must be free)  \n\n  Default: none  ", 2, 1)
    convert_text_to_comment(comment_text="", indent=None)
    remove_intent_of_text("\n    First line.\n      indented more\n\n    Last line.\n    ")
    get_blank_repr_for_field([1, "a", [2.0, {"k": True}], None, (1, 2)])
    ValidationResult(result=True), ValidationResult(result=False, detail=[{"type": "x"}])
    YamlResponse(yaml="a: 1\n", data={"a": 1}), ValidationResult.model_json_schema()
    ValidationResult(result=False, detail=[{"ctx": {"error": ValueError("boom")}}]).model_dump_json()
    for bad_call in (lambda: convert_text_to_comment("x", None), lambda: remove_intent_of_text(5),
                     lambda: get_blank_repr_for_field(), lambda: YamlResponse(yaml=1)):
        try:
            bad_call()
        except (TypeError, AttributeError, pydantic.ValidationError):
            pass
    return 14


def test_utils_do_not_leak():
    measure("utils", utils_round, rounds=1000, warmup=600)


def yaml_round(paths):
    text = INSTANCE.model_dump_yaml()
    commented = INSTANCE.model_dump_yaml(comment=True, indent=4, by_alias=True)
    App.model_dump_mock_yaml(), Port.model_dump_mock_yaml(comment=False)
    INSTANCE._add_comment_in_yaml(yaml_text=text, intent=2)
    App.model_validate_yaml(paths["good"]), App.model_validate_yaml(str(paths["good"]), strict=False, context={})
    for path, error in ((paths["broken"], yaml.YAMLError), (paths["invalid"], pydantic.ValidationError),
                        (paths["missing"], FileNotFoundError), (paths["latin1"], yaml.YAMLError)):
        try:
            App.model_validate_yaml(path)
        except error:
            pass
    try:
        INSTANCE.model_dump_yaml(comment=True, indent="wide")
    except TypeError:
        pass
    assert commented
    return 12


@pytest.fixture
def yaml_files(tmp_path):
    paths = {name: tmp_path / f"{name}.yaml" for name in ("good", "broken", "invalid", "missing", "latin1")}
    paths["good"].write_text(yaml.safe_dump(APP_DATA), encoding="utf-8")
    paths["broken"].write_text("name: [unclosed\n", encoding="utf-8")
    paths["invalid"].write_text("name: [1, 2]\n", encoding="utf-8")
    paths["latin1"].write_bytes("name: caf\xe9\n".encode("latin-1"))
    return paths


def test_yaml_dump_and_load_do_not_leak(yaml_files):
    if not feature_built(lambda: INSTANCE.model_dump_yaml()) or not feature_built(
            lambda: App.model_validate_yaml(yaml_files["good"])):
        pytest.skip("YAML dumping or loading is not built yet")
    measure("yaml", lambda: yaml_round(yaml_files), rounds=300, warmup=60, watched=(INSTANCE, App))


def check_round(check_yaml_file, paths):
    problems = 0
    for name in ("invalid", "several", "big", "broken"):
        problems += len(check_yaml_file(App, paths[name]))
    assert not check_yaml_file(App, paths["good"]) and problems >= 7, problems
    return 5


@pytest.fixture
def invalid_yaml_files(yaml_files, tmp_path):
    paths = dict(yaml_files)
    several = dict(INVALID_DATA, endpoint={"port": "x", "extra": 1})
    paths["several"] = tmp_path / "several.yaml"
    paths["several"].write_text(yaml.safe_dump(several), encoding="utf-8")
    # A large bad value: a record kept per call would keep its input, megabytes a round.
    paths["big"] = tmp_path / "big.yaml"
    paths["big"].write_text(yaml.safe_dump({**APP_DATA, "name": ["x" * 200_000]}), encoding="utf-8")
    return paths


def test_check_yaml_file_with_invalid_files_does_not_leak(invalid_yaml_files):
    from morvane.files import check_yaml_file
    vars(morvane).pop("files", None)  # the package namespace stays as other tests expect it
    measure("check_yaml_file", lambda: check_round(check_yaml_file, invalid_yaml_files), rounds=300, warmup=300,
            watched=(App,), traced=False)


@pytest.fixture(scope="module")
def app_client():
    app = FastAPI()
    app.include_router(App.get_api_router("/app"))
    app.include_router(Port.get_api_router("/port", html="<p>port</p>"))
    with TestClient(app, raise_server_exceptions=False) as client:
        yield client


def router_round(client, yaml_built):
    codes = [
        client.get("/app/schema/").status_code, client.get("/app/schema/?by_alias=true").status_code,
        client.get("/app/mock/").status_code, client.get("/app/mock/?default=false").status_code,
        client.post("/app/validate/", json=APP_DATA).status_code,
        client.post("/app/validate/", json=INVALID_DATA).status_code,
        client.get("/app/data-dict/").status_code, client.post("/app/data-dict/", json=APP_DATA).status_code,
        client.get("/app/").status_code, client.get("/port/").status_code, client.get("/port/mock/").status_code,
    ]
    refused = [
        client.post("/app/validate/", json=[1]).status_code, client.post("/app/yaml/", json=INVALID_DATA).status_code,
        client.post("/app/data-dict/", content=b"{not json").status_code,
        client.get("/app/mock/?default=maybe").status_code,
    ]
    if yaml_built:
        codes += [client.get("/app/yaml/").status_code, client.post("/app/yaml/", json=APP_DATA).status_code,
                  client.post("/port/data-dict/", json=80).status_code]
    assert set(codes) == {200} and set(refused) == {422}, (codes, refused)
    return len(codes) + len(refused)


def test_routes_through_the_test_client_do_not_leak(app_client):
    yaml_built = feature_built(lambda: INSTANCE.model_dump_yaml())
    # Starlette's threads and event loop make the block count noisy: the bound is four blocks per round.
    measure("routes through TestClient", lambda: router_round(app_client, yaml_built), rounds=80, warmup=50,
            watched=(App, Port), traced=False, block_bound=4 * 80)


def handlers_round(endpoints, yaml_built):
    endpoints["_get_schema"](by_alias=True), endpoints["_mock"](default=False), endpoints["_mock"](default=True)
    endpoints["get_validate_result"](data=APP_DATA), endpoints["get_validate_result"](data=INVALID_DATA)
    endpoints["_get_data_dict"](), endpoints["_post_for_data_dict"](data=INSTANCE), endpoints["get_ui"]()
    if yaml_built:
        endpoints["_mock_yaml"](default=True)
        endpoints["_json_to_yaml"](data=INSTANCE, comment=True, indent=2, by_alias=False)
    try:
        endpoints["_mock"](unknown=1)
    except TypeError:
        pass
    return 9 + 2 * yaml_built


def test_route_handlers_do_not_leak():
    yaml_built = feature_built(lambda: INSTANCE.model_dump_yaml())
    router = App.get_api_router("/app", html="<p>page</p>")
    endpoints = {route.name: route.endpoint for route in router.routes}
    measure("route handlers", lambda: handlers_round(endpoints, yaml_built), rounds=200, warmup=100,
            watched=(App, INSTANCE), traced=False)


def router_creation_round():
    App.get_api_router(prefix="/app/", html="<p>page</p>")
    try:
        App.get_api_router("no-slash")
    except AssertionError:
        pass
    return 2


def test_router_creation_does_not_leak():
    measure("get_api_router", router_creation_round, rounds=300, warmup=700, watched=(App,), traced=False)
