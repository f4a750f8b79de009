"""Runs against the reference service, each in a network namespace of its
own. The client keeps Nagle's algorithm on: a small write of its waits while
an earlier one is unacknowledged, and the service acknowledges a frame it
neither answers nor needs only when its delayed-ACK timer (some 40 ms) fires.
Each such wait shows in the namespace's count of acknowledgements that timer
sent."""
import json


def test_runs_leave_no_write_waiting(run, service_bin):
    # Written alone, the SETTINGS ACK held the first request back, and the
    # ACK of the service's PING the second: two waits a run.
    waits = []
    for _ in range(3):
        r = run(["pig"], service={"bin": service_bin})
        assert r["rc"] == 0, r["stderr"]
        waits.append(r["delayed_acks"])
    # A thread the machine leaves unscheduled for the timer's time may
    # account for one now and then.
    assert sum(waits) <= 1, waits


def test_one_mib_responses_leave_no_write_waiting(run, service_bin, call_bench_bin):
    # 40 calls of 1 MiB on one channel, after one that connects. With the
    # WINDOW_UPDATEs of a response written as its data was read, the request
    # after it waited for the timer on about every other call.
    r = run(["bulk", "40"], client=call_bench_bin, service={"bin": service_bin}, timeout=120)
    assert r["rc"] == 0, r["stderr"]
    report = json.loads(r["stdout"].strip().splitlines()[-1])
    assert (report["calls"], report["failures"]) == (40, 0)
    assert r["delayed_acks"] <= 4, report
