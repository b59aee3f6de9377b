"""Results that last, against real SQLite files on real file systems: a
small tmpfs filled during a run and freed again, a folder the monitor
cannot write, a backup taken while a monitor writes, and retention of a
database seeded with a past."""

import contextlib
import json
import os
import re
import sqlite3
import subprocess
import time
import urllib.request

import pytest

from conftest import run, seed_results, start_monitor, stored_run

DAY_MS = 86_400_000


@contextlib.contextmanager
def tmpfs(where, options):
    """A tmpfs of the test's own at where (root only), unmounted after."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    where.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(where)], check=True)
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], check=False)


@pytest.fixture
def small_disk(tmp_path):
    with tmpfs(tmp_path / "disk", "size=8m") as where:
        yield where


def history(cli, db):
    r = run(cli, "history", "--db", str(db), "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def wait_for(what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got = what()
        if got:
            return got
        time.sleep(0.2)
    return None


def test_a_full_disk_loses_no_result_and_every_run_is_stored_in_order(velkor_cli, small_disk,
                                                                     tmp_path):
    db = small_disk / "r.db"
    log = tmp_path / "monitor.log"
    m = start_monitor(velkor_cli, "--every", "1s", "--splay", "0", "--duration", "100",
                      "--no-loaded", "--db", str(db), test_own=True, stderr=open(log, "w"))
    filler = small_disk / "filler"
    try:
        assert wait_for(lambda: db.exists() and len(history(velkor_cli, db)) >= 3)
        # the disk fills: every byte left taken
        subprocess.run(["dd", "if=/dev/zero", f"of={filler}", "bs=64k"], capture_output=True)
        assert wait_for(lambda: log.read_text().count("could not store the result") >= 3), \
            log.read_text()
        waiting = json.load(urllib.request.urlopen(m.base + "/api/store", timeout=10))["waiting"]
        assert waiting >= 1
        filler.unlink()
        assert wait_for(lambda: "that waited, in order" in log.read_text()), log.read_text()
        time.sleep(1.5)
    finally:
        m.stop()
    runs = sorted(r["started_ms"] for r in history(velkor_cli, db))
    # one run a second throughout: none missing from the full period
    gaps = [b - a for a, b in zip(runs, runs[1:])]
    assert max(gaps) < 2500, gaps
    assert [r["started_ms"] for r in reversed(history(velkor_cli, db))] == runs, "in order"
    with sqlite3.connect(db) as c:
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert "0 result(s)" not in log.read_text()
    # each run's line was logged as it ran, those that waited in memory too
    lines = [line for line in log.read_text().splitlines()
             if re.match(r"velkor monitor: \d{4}-\d\d-\d\dT\S+Z lan ", line)]
    assert len(lines) == len(runs), (len(lines), len(runs), log.read_text())


def test_a_folder_it_cannot_write_is_refused_before_any_test_runs(velkor_cli, tmp_path):
    with tmpfs(tmp_path / "ro", "ro,size=1m") as where:
        started = time.monotonic()
        r = run(velkor_cli, "monitor", "--lan", "127.0.0.1:9", "--db", str(where / "r.db"),
                "--listen", "127.0.0.1:0")
    assert r.returncode == 1
    assert r.stderr == (f"velkor: cannot write in {where}, where the results database "
                        f"{where / 'r.db'} is (Read-only file system); --db PATH puts it "
                        "elsewhere\n"), r.stderr
    assert time.monotonic() - started < 5


def test_a_backup_taken_while_the_monitor_writes_restores(velkor_cli, tmp_path):
    db = tmp_path / "r.db"
    m = start_monitor(velkor_cli, "--every", "1s", "--splay", "0", "--duration", "100",
                      "--no-loaded", "--db", str(db), test_own=True)
    copy = tmp_path / "backup" / "copy.db"
    copy.parent.mkdir()
    try:
        assert wait_for(lambda: db.exists() and len(history(velkor_cli, db)) >= 3)
        committed = len(history(velkor_cli, db))
        r = run(velkor_cli, "history", "--db", str(db), "--backup", str(copy))
        assert r.returncode == 0, r.stderr
        assert r.stdout == f"copied {db} to {copy}\n"
        refused = run(velkor_cli, "history", "--db", str(db), "--backup", str(db))
        assert refused.returncode == 1
        assert "is the results database itself" in refused.stderr
        time.sleep(1.5)
    finally:
        m.stop()
    assert sorted(os.listdir(copy.parent)) == ["copy.db"], "one file, nothing left beside it"
    with sqlite3.connect(copy) as c:
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    restored = history(velkor_cli, copy)
    assert len(restored) >= committed
    assert len(history(velkor_cli, db)) > len(restored), "the monitor wrote on meanwhile"


def test_retention_prunes_a_seeded_past_and_the_file_shrinks(velkor_cli, tmp_path):
    db = tmp_path / "r.db"
    now = int(time.time() * 1000)
    past = [stored_run(now - 400 * DAY_MS + i * 3_600_000, "http://old", "internet", 12.0, 1.0,
                       90.0, 40.0) for i in range(2000)]
    recent = [stored_run(now - i * 3_600_000, "http://old", "internet", 12.0, 1.0, 90.0, 40.0)
              for i in range(1, 200)]
    seed_results(db, past + recent)
    with sqlite3.connect(db) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    before = os.path.getsize(db)
    log = tmp_path / "monitor.log"
    m = start_monitor(velkor_cli, "--db", str(db), "--retain", "30d", serve=True,
                      stderr=open(log, "w"))
    try:
        assert wait_for(lambda: len(history(velkor_cli, db)) == len(recent)), log.read_text()
        metrics = urllib.request.urlopen(m.base + "/metrics", timeout=10).read().decode()
    finally:
        m.stop()
    oldest = [line for line in metrics.splitlines()
              if line.startswith("velkor_store_oldest_run_timestamp_seconds ")]
    assert oldest and float(oldest[0].split()[1]) * 1000 >= now - 30 * DAY_MS, metrics
    assert "velkor_store_bytes " in metrics
    with sqlite3.connect(db) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        assert c.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert c.execute("PRAGMA auto_vacuum").fetchone()[0] == 2  # incremental
    # (the past's hourly rollups stay, as long ranges chart from them)
    assert os.path.getsize(db) < before * 0.6, (before, os.path.getsize(db))
    text = log.read_text()
    assert "rewrote" in text and "retention pruned 2000 row(s)" in text, text
    # the runs' rollups stay: they are kept for ever unless asked
    bad = run(velkor_cli, "monitor", "--serve", "--db", str(db), "--retain", "30d",
              "--retain-rollups", "7d")
    assert bad.returncode == 2 and "--retain-rollups is shorter than --retain" in bad.stderr
