import base64
import json
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.dirname(os.path.abspath(__file__))


def binary(env_name, default):
    path = os.environ.get(env_name, os.path.join(ROOT, default))
    if not os.path.exists(path):
        pytest.skip("%s not built (%s)" % (env_name, path))
    return path


@pytest.fixture(scope="session")
def cli_bin():
    return binary("CLI_BIN", "build/dev/cmd/cli/cli")


@pytest.fixture(scope="session")
def service_bin():
    return binary("GAME_SERVICE_BIN", "build/dev/tools/game-service/game-service")


BOTH = "::1 localhost\n127.0.0.1 localhost\n"
V4_FIRST = "127.0.0.1 localhost\n::1 localhost\n"


@pytest.fixture(scope="session")
def call_bench_bin():
    return binary("CALL_BENCH_BIN", "build/dev/tests/e2e/e2e_call_bench")


@pytest.fixture
def run(cli_bin):
    """run(args, peer=..., service=..., env=..., hosts=..., client=...) -> report dict;
    `client` runs another binary of ours in the cli's place."""
    def _run(args, peer=None, service=None, env=None, hosts=BOTH, timeout=20, client=None, **cli_opts):
        cfg = {"hosts": hosts, "cli": {"bin": client or cli_bin, "timeout": timeout, "env": env or {},
                                       "args_b64": [base64.b64encode(a if isinstance(a, bytes) else a.encode()).decode()
                                                    for a in args]}}
        cfg["cli"].update({k: v for k, v in cli_opts.items() if k in ("stdout", "interrupt_after", "strace")})
        if "proxy_port" in cli_opts:
            cfg["proxy_port"] = cli_opts["proxy_port"]
        for key in ("clog", "sysctls"):
            if key in cli_opts:
                cfg[key] = cli_opts[key]
        if peer is not None:
            cfg["peer"] = peer
        if service is not None:
            cfg["service"] = service
        proc = subprocess.run(["unshare", "-rnm", "/usr/bin/python3", os.path.join(HERE, "nsrun.py"),
                               json.dumps(cfg)], capture_output=True, timeout=timeout + 60)
        assert proc.returncode == 0, proc.stderr.decode()
        report = json.loads(proc.stdout.decode().strip().splitlines()[-1])
        assert "error" not in report, report
        return report
    return _run
