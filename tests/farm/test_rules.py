"""The farm's pure rules: the waiting line, labels, holders, stores' names."""

import json
from pathlib import Path

import pytest

from vessik.farm.fairness import Waiter, hand_out
from vessik.farm.file_store import file_name
from vessik.farm.holder import Holder, ci_job
from vessik.farm.labels import labels_of, load_labels, matches
from vessik.farm.lease import guard_times
from vessik.farm.redis_store import without_password
from vessik.farm.store import open_store


def waiter(name: str, ticket: int, *wants: str) -> Waiter:
    return Waiter(name, ticket, frozenset(wants))


@pytest.mark.parametrize(
    "line, free, given",
    [
        ([], ["a"], {}),
        ([waiter("w", 1, "a")], [], {}),
        ([waiter("w", 1, "a")], ["b"], {}),  # not one it wants
        ([waiter("young", 7, "a"), waiter("old", 3, "a")], ["a"], {"old": "a"}),  # the oldest first
        ([waiter("young", 7, "a", "b"), waiter("old", 3, "a", "b")], ["a", "b"], {"old": "a", "young": "b"}),
        ([waiter("old", 3, "a"), waiter("young", 7, "b")], ["b"], {"young": "b"}),  # not held up by another's
        (
            [waiter("old", 3, "a", "b"), waiter("mid", 5, "a"), waiter("young", 7, "a", "b")],
            ["a", "b"],
            {"old": "a", "young": "b"},
        ),  # mid waits for its a
        ([waiter(f"w{n}", n, "a", "b", "c") for n in range(5)], ["c", "a"], {"w0": "a", "w1": "c"}),
    ],
)
def test_free_devices_go_to_the_oldest_waiters_that_want_them(line, free, given) -> None:
    assert hand_out(line, free) == given


@pytest.mark.parametrize(
    "labels, where, passes",
    [
        ({"model": "rk3568"}, None, True),
        ({"model": "rk3568"}, {"model": "rk3568"}, True),
        ({"model": "rk3568"}, {"model": "hi3516"}, False),
        ({"model": "rk3568"}, {"model": ["hi3516", "rk3568"]}, True),
        ({"model": "rk3568"}, {"revision": 2}, False),  # a label it lacks
        ({"model": "rk3568", "revision": 2}, {"model": "rk3568", "revision": 2}, True),
        ({"model": "rk3568", "revision": 2}, {"model": "rk3568", "revision": 3}, False),
        ({"revision": 2}, lambda labels: labels.get("revision", 0) >= 2, True),
        ({}, lambda labels: labels.get("revision", 0) >= 2, False),
    ],
)
def test_where_filters_on_labels(labels, where, passes) -> None:
    assert matches(labels, where) is passes


TABLE = {"DEV1": {"model": "rk3568"}, "host1:8710/DEV1": {"model": "hi3516"}, "DEV2": {"revision": 2}}


@pytest.mark.parametrize("form", ["mapping", "json", "toml"])
def test_labels_from_a_mapping_or_a_file(form: str, tmp_path: Path) -> None:
    if form == "mapping":
        source: object = TABLE
    elif form == "json":
        source = tmp_path / "labels.json"
        source.write_text(json.dumps(TABLE))
    else:
        source = tmp_path / "labels.toml"
        source.write_text(
            'DEV1 = { model = "rk3568" }\n"host1:8710/DEV1" = { model = "hi3516" }\nDEV2 = { revision = 2 }\n'
        )
    table = load_labels(source)  # type: ignore[arg-type]
    assert labels_of(table, "host1:8710", "DEV1") == {"model": "hi3516"}  # the server's own wins
    assert labels_of(table, "host2:8710", "DEV1") == {"model": "rk3568"}
    assert labels_of(table, "host2:8710", "DEV2") == {"revision": 2}
    assert labels_of(table, "host2:8710", "DEV3") == {}


@pytest.mark.parametrize("wrong", [{"DEV1": "rk3568"}, ["DEV1"]])
def test_labels_that_are_not_tables_are_refused(wrong, tmp_path: Path) -> None:
    path = tmp_path / "labels.json"
    path.write_text(json.dumps(wrong))
    with pytest.raises(ValueError):
        load_labels(path)


@pytest.mark.parametrize(
    "environ, job",
    [
        ({}, None),
        ({"CI_JOB_ID": "4711"}, "4711"),
        ({"GITHUB_RUN_ID": "99", "GITHUB_JOB": "tests"}, "99/tests"),
        ({"GITHUB_RUN_ID": "99"}, "99"),
        ({"BUILD_TAG": "jenkins-farm-12", "CI_JOB_ID": ""}, "jenkins-farm-12"),
    ],
)
def test_the_ci_job_comes_from_the_environment(environ, job) -> None:
    assert ci_job(environ) == job


def test_a_holder_survives_json() -> None:
    holder = Holder("ci-7", 1234, "4711", 1.5e9, "gw3").granted(42)
    assert Holder.from_json(json.loads(json.dumps(holder.to_json()))) == holder


@pytest.mark.parametrize("key", ["127.0.0.1:8710/DEV1", "../../etc/passwd", "..", "a/b\x00c", "x" * 300])
def test_a_device_key_is_one_file_name(key: str) -> None:
    name = file_name(key)
    assert "/" not in name and "\x00" not in name and name not in (".", "..") and len(name) <= 180


@pytest.mark.parametrize("url", ["postgres://db/farm", "leases", "http://127.0.0.1/"])
def test_a_store_url_of_no_known_kind_is_refused(url: str) -> None:
    with pytest.raises(ValueError, match="no lease store"):
        open_store(url)


def test_a_file_store_is_on_this_host() -> None:
    with pytest.raises(ValueError, match="this host"):
        open_store("file://farm.example/leases")


@pytest.mark.parametrize("ttl, period, margin", [(30, 10, 1), (3, 1, 0.3), (1.5, 0.5, 0.15)])
def test_a_lease_is_renewed_thrice_in_its_life_and_given_up_before_it_expires(ttl, period, margin) -> None:
    assert guard_times(ttl) == pytest.approx((period, margin))


@pytest.mark.parametrize(
    "url, shown",
    [
        ("redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"),
        ("redis://:s3cret@farm:6379/0?grace=5", "redis://:***@farm:6379/0?grace=5"),
        ("redis://ci:s3cret@farm:6379/0", "redis://ci:***@farm:6379/0"),
    ],
)
def test_a_redis_password_is_never_shown(url: str, shown: str) -> None:
    assert without_password(url) == shown
