import subprocess


def test_second_service_on_a_taken_port_is_refused(service_bin, tmp_path):
    # In a network namespace of its own, so the machine's ports are untouched.
    script = r'''
ip link set lo up
"$1" --listen 127.0.0.1:50051 > first.out 2>&1 &
first=$!
for i in $(seq 1 100); do grep -q listening first.out && break; sleep 0.05; done
"$1" --listen 127.0.0.1:50051 > second.out 2>&1
echo "second=$?"
kill $first; wait $first
cat second.out
'''
    proc = subprocess.run(["unshare", "-rn", "bash", "-c", script, "-", service_bin],
                          capture_output=True, timeout=60, cwd=tmp_path)
    out = proc.stdout.decode()
    assert "second=1" in out, out + proc.stderr.decode()
    assert "game-service: could not listen on 127.0.0.1:50051: the address is taken" in out, out

