import subprocess, sys, time, signal, os
# sigtime.py DELAY CLI ARGS...: starts the program, sends SIGINT after DELAY s, prints seconds from signal to exit and status
delay = float(sys.argv[1]); cmd = sys.argv[2:]
p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
time.sleep(delay)
t = time.monotonic(); p.send_signal(signal.SIGINT)
try:
    rc = p.wait(timeout=float(os.environ.get('LIMIT', '120')))
except subprocess.TimeoutExpired:
    print("still running %.0f s after the signal" % (time.monotonic() - t)); p.send_signal(signal.SIGINT); p.wait(); sys.exit()
print("%.3f s after the signal, status %d, %s" % (time.monotonic() - t, rc, p.stderr.read().decode().strip()[-80:]))
