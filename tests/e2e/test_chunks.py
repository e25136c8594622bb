"""Chunks served to clients, persistence across restarts and kills, the clock."""
import json
import os
import re
import signal
import struct
import time

import client as qx
from harness import ServerTestCase, main


def chunk_of(position):
    return tuple(int(p // 64) for p in position)


class ChunkService(ServerTestCase):
    def start_ready(self, *extra):
        self.server.start(*extra)
        self.server.wait_for(r"Server ready", timeout=60)

    def joined(self, name="tester"):
        c = qx.Client(self.server.port).connect()
        r = c.join(name, client_uuid=b"\x11" * 16)
        return c, r

    def request_all(self, c, positions, dimension=0, timeout=60, expect=None):
        """Sends every request at once; collects CHUNK_DATA until `expect`
        (default: all) arrived, then one more second for strays."""
        expect = len(positions) if expect is None else expect
        body = b"".join(qx.frame(qx.CHUNK_REQUEST, qx.chunk_request_body(dimension, *p)) for p in positions)
        c.send_raw(body)
        got = {}
        deadline = time.time() + timeout
        next_ping = time.time() + 5
        while time.time() < deadline:
            if len(got) >= expect:
                deadline = min(deadline, time.time() + 1.0)
            if time.time() >= next_ping:  # like a real client: a slow build must not idle us out
                c.send(qx.PING, struct.pack("<Q", 1))
                next_ping = time.time() + 5
            try:
                t, b = c.recv(max(0.1, min(deadline, next_ping) - time.time()))
            except TimeoutError:
                if time.time() < deadline:
                    continue
                break
            if t == qx.CHUNK_DATA:
                d = qx.parse_chunk_data(b)
                got[(d["x"], d["y"], d["z"])] = b
        return got

    def test_spawn_area_served_identically_across_requests_and_restarts(self):
        self.start_ready("--server.spawn-pregen-radius=2")
        c, r = self.joined()
        cx, cy, cz = chunk_of(r["spawn"])
        positions = [(cx + dx, cy + dy, cz + dz) for dy in range(-2, 3) for dz in range(-2, 3) for dx in range(-2, 3)]
        first = self.request_all(c, positions)
        self.assertEqual(len(first), 125)
        again = self.request_all(c, [positions[0], positions[62]])
        self.assertEqual(again[positions[0]], first[positions[0]])
        self.assertEqual(again[positions[62]], first[positions[62]])
        # Beyond reach: nothing comes back and the connection stays usable.
        c.send(qx.CHUNK_REQUEST, qx.chunk_request_body(0, cx + 6, cy, cz))
        self.assertEqual(c.ping(7), 7)
        self.assertNotIn(qx.CHUNK_DATA, [t for t, _ in c.drain(1.0)])
        c.close()
        self.assertEqual(self.server.stop(), 0)

        self.start_ready("--server.spawn-pregen-radius=0")
        c, _ = self.joined()
        after = self.request_all(c, positions)
        self.assertEqual(after, first, "chunks differ after a restart")
        c.close()

    def test_rate_limit_answers_512_per_window(self):
        self.start_ready("--server.spawn-pregen-radius=0")
        c, r = self.joined()
        cx, cy, cz = chunk_of(r["spawn"])
        positions = [(cx + dx, cy + dy, cz + dz) for dy in range(-5, 6) for dz in range(-5, 6) for dx in range(-5, 6)]
        got = self.request_all(c, positions[:600], expect=512)
        self.assertEqual(len(got), 512)
        self.assertEqual(c.ping(9), 9)
        c.close()

    def test_kill_after_generation_keeps_every_saved_chunk(self):
        self.start_ready("--server.spawn-pregen-radius=1")
        c, r = self.joined()
        cx, cy, cz = chunk_of(r["spawn"])
        positions = [(cx + dx, cy + 2, cz + dz) for dz in range(-2, 3) for dx in range(-2, 3)]
        first = self.request_all(c, positions)
        self.assertEqual(len(first), 25)
        c.close()
        time.sleep(6)  # a save pass has run
        atmosphere = [os.path.join(root, "atmosphere.json")
                      for root, _, files in os.walk(self.server.path("worlds", "default")) if "atmosphere.json" in files]
        self.assertTrue(atmosphere)
        inodes = [os.stat(p).st_ino for p in atmosphere]
        time.sleep(5.5)  # and another one
        self.assertEqual([os.stat(p).st_ino for p in atmosphere], inodes, "an unchanged atmosphere.json is not rewritten")
        self.server.send(signal.SIGKILL)
        self.server.wait_exit()
        os.remove(self.server.path("worlds", "default", "lock"))
        self.start_ready("--server.spawn-pregen-radius=0")
        self.assertNotIn("corrupt", self.server.output())
        c, _ = self.joined()
        self.assertEqual(self.request_all(c, positions), first)
        c.close()

    def test_damaged_record_is_set_aside_and_regenerated(self):
        self.start_ready("--server.spawn-pregen-radius=1")
        self.assertEqual(self.server.stop(), 0)
        log_path = self.server.path("worlds", "default", "dimensions", "overworld", "chunks.qxr")
        with open(log_path, "r+b") as f:
            header = f.read(32 + 32)
            key = struct.unpack_from("<iii", header, 32 + 4)
            length = struct.unpack_from("<I", header, 32 + 28)[0]
            f.seek(32 + 32 + length // 2)
            byte = f.read(1)
            f.seek(32 + 32 + length // 2)
            f.write(bytes([byte[0] ^ 0x5A]))
        self.start_ready("--server.spawn-pregen-radius=0")
        c, _ = self.joined()
        got = self.request_all(c, [key])
        self.assertEqual(len(got), 1, "the chunk is generated anew")
        self.server.wait_for(r"\[E\]\[WorldService\] Chunk \(%d,%d,%d\) dim 0: the stored record is damaged" % key)
        folder = self.server.path("worlds", "default", "dimensions", "overworld")
        aside = [n for n in os.listdir(folder) if n.startswith("chunk.%d_%d_%d.corrupt-" % key)]
        self.assertEqual(len(aside), 1, os.listdir(folder))
        c.close()

    def test_sigterm_during_generation_keeps_a_valid_log(self):
        self.server.start("--server.spawn-pregen-radius=6")
        self.server.wait_for(r"Pre-generating 2197 spawn chunk")
        time.sleep(1.5)
        self.server.send(signal.SIGTERM)
        self.assertEqual(self.server.wait_exit(timeout=60), 0)
        self.assertNotIn("Failed to save", self.server.output())
        # Every record in the log is whole, back to back up to the end of the file.
        with open(self.server.path("worlds", "default", "dimensions", "overworld", "chunks.qxr"), "rb") as f:
            data = f.read()
        self.assertEqual(data[:4], b"QXRL")
        offset, keys = 32, set()
        while offset < len(data):
            self.assertEqual(data[offset:offset + 4], b"QXRR", "record at %d" % offset)
            keys.add(struct.unpack_from("<iii", data, offset + 4))
            offset += 32 + struct.unpack_from("<I", data, offset + 28)[0]
        self.assertEqual(offset, len(data))
        self.assertGreater(len(keys), 10)
        self.assertLess(len(keys), 2197, "the pre-generation was cut short")
        # The restart reads them back without damage.
        self.start_ready("--server.spawn-pregen-radius=1")
        self.assertNotIn("damaged", self.server.output())

    def test_clock_level_file_and_world_time(self):
        self.start_ready("--server.spawn-pregen-radius=0")
        c, _ = self.joined()
        ticks = []
        deadline = time.time() + 7
        while len(ticks) < 3 and time.time() < deadline:
            t, b = c.recv(deadline - time.time())
            if t == qx.WORLD_TIME:
                ticks.append((time.time(), qx.parse_world_time(b)))
        self.assertGreaterEqual(len(ticks), 3)
        gaps = [b[0] - a[0] for a, b in zip(ticks, ticks[1:])]
        for g in gaps[1:]:
            self.assertAlmostEqual(g, 2.0, delta=0.5)
        c.close()
        self.assertEqual(self.server.stop(), 0)
        text = self.server.read("worlds", "default", "level.json")
        self.assertRegex(text, r'^\{\n  "tick": \d+\n\}\n$')
        saved = json.loads(text)["tick"]
        self.assertGreater(saved, ticks[-1][1]["tick"] - 1)
        self.start_ready("--server.spawn-pregen-radius=0")
        m = self.server.wait_for(r"Simulation started at 20 tick/s \(world tick (\d+)\)")
        self.assertEqual(int(m.group(1)), saved)


if __name__ == "__main__":
    main()
