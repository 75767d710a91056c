"""What the peer tests of s3_front_host share: starting the host on a
state file and reading its port, stopping it, and the failure summary."""

import json
import os
import subprocess


def start(host_bin, state, tmp, args=(), env=None):
    """Writes state to tmp/state.json and starts the host on it; returns
    the process and the port of its first line ("listening on ...")."""
    state_path = os.path.join(tmp, "state.json")
    with open(state_path, "w") as f:
        json.dump(state, f)
    proc = subprocess.Popen([host_bin, state_path, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=env, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("listening on 127.0.0.1:"):
        stop(proc)
        raise RuntimeError(f"s3_front_host said {line!r}")
    return proc, int(line.rsplit(":", 1)[1])


def stop(proc):
    """Ends the host through its standard input, killing it after 120 s."""
    proc.stdin.close()
    try:
        proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def summary(failures):
    """The exit status of a peer test, with its last line."""
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("ok")
    return 0
