"""Slow network checks: idle time-outs, connections that announce large frames
and send nothing, and PONG latency under steady pings. The last two print
their figures."""
import os
import socket
import struct
import threading
import time

from client import PING, Client, raise_open_files
from harness import ServerTestCase, main


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def closed_within(sock, timeout):
    """Seconds until the peer closes the socket (reading and discarding)."""
    start = time.time()
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except socket.timeout:
        return None
    except ConnectionResetError:
        pass
    return time.time() - start


class Timeouts(ServerTestCase):
    def test_idle_connections_time_out_on_schedule(self):
        self.server.start()
        self.server.wait_for(r"Server ready")
        quiet = socket.create_connection(("127.0.0.1", self.server.port))
        joined = Client(self.server.port).connect()
        joined.handshake("alice")
        started = time.time()
        self.addCleanup(quiet.close)
        self.addCleanup(joined.close)
        waited = closed_within(quiet, 15)
        self.assertIsNotNone(waited)
        self.assertGreaterEqual(waited, 10.0 - 0.05)
        self.assertLessEqual(waited, 10.5)
        joined.drain(0.1)
        waited = closed_within(joined.sock, 35 - (time.time() - started))
        self.assertIsNotNone(waited)
        total = time.time() - started
        self.assertGreaterEqual(total, 30.0 - 0.05)
        self.assertLessEqual(total, 30.5)
        self.server.wait_for(r"Connection 127\.0\.0\.1:\d+ timed out")
        self.server.wait_for(r"Player 'alice' disconnected")


class Load(ServerTestCase):
    def test_announced_frames_cost_no_memory(self):
        count = 1000
        raise_open_files(count * 2 + 200)
        self.server.start("--server.max-players=1000")
        self.server.wait_for(r"Server ready")
        time.sleep(0.5)
        pid = self.server.proc.pid
        before = rss_kb(pid)
        socks = []
        try:
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", self.server.port))
                s.sendall(struct.pack("<IH", 8 * 1048576, PING))  # 8 MiB announced, nothing follows
                socks.append(s)
            time.sleep(1.5)
            after = rss_kb(pid)
            # Every connection is still served.
            with Client(self.server.port) as probe:
                probe.connect()
                self.assertEqual(probe.ping(5), 5)
        finally:
            for s in socks:
                s.close()
        growth_mb = (after - before) / 1024.0
        print("\nFIGURE rss: %d connections announcing 8 MiB frames: RSS %.1f MB -> %.1f MB (growth %.1f MB)"
              % (count, before / 1024.0, after / 1024.0, growth_mb))
        self.assertLessEqual(growth_mb, 64.0)

    def test_pong_latency_with_fifty_pinging_players(self):
        players, rate, seconds = 50, 10, 5
        raise_open_files(players * 2 + 100)
        self.server.start("--server.max-players=64")
        self.server.wait_for(r"Server ready")
        clients = []
        for i in range(players):
            c = Client(self.server.port).connect()
            c.handshake("p%d" % i)
            c.status()
            clients.append(c)
        samples = []
        lock = threading.Lock()

        def run(c):
            mine = []
            for n in range(rate * seconds):
                t0 = time.perf_counter()
                c.ping(n)
                mine.append(time.perf_counter() - t0)
                time.sleep(max(0.0, 1.0 / rate - (time.perf_counter() - t0)))
            with lock:
                samples.extend(mine)

        threads = [threading.Thread(target=run, args=(c,)) for c in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for c in clients:
            c.close()
        samples.sort()
        p50 = samples[len(samples) // 2] * 1000
        p99 = samples[int(len(samples) * 0.99)] * 1000
        print("\nFIGURE pong: %d players x %d pings/s for %ds: p50 %.2f ms, p99 %.2f ms (%d samples)"
              % (players, rate, seconds, p50, p99, len(samples)))
        self.assertEqual(len(samples), players * rate * seconds)
        self.assertLess(p50, 50.0)


if __name__ == "__main__":
    main()
