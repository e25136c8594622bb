"""The load-test tool against a real server: a swarm of bots joins, walks,
pings and asks for chunks; its JSON report parses with sane figures; a second
run with the same seed and cache syncs no assets and reuses the player
records; refused handshakes are reported by verdict."""
import json
import os
import shutil
import subprocess
import tempfile

from harness import ServerTestCase, main

BUILD_DIR = os.environ.get("QX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
BOTS = os.path.abspath(os.environ.get("QX_BOTS", os.path.join(BUILD_DIR, "tools/quarnix-bots/quarnix-bots")))


class Bots(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="qx-bots-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.cache = os.path.join(self.work, "cache")

    def start(self, *extra):
        self.server.start("--server.max-players=64", *extra)
        self.server.wait_for(r"Server ready")

    def swarm(self, *args, expect_code=0, timeout=120):
        """Runs quarnix-bots with JSON output; returns (final, intervals)."""
        cmd = [BOTS, "--port", str(self.server.port), "--format", "json", "--cache", self.cache] + list(args)
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
        self.assertEqual(done.returncode, expect_code, "stdout:\n%s\nstderr:\n%s" % (done.stdout, done.stderr))
        self.assertTrue(lines, done.stderr)
        self.assertEqual(lines[-1]["kind"], "final")
        self.assertTrue(all(line["kind"] == "interval" for line in lines[:-1]))
        return lines[-1], lines[:-1]

    def players(self):
        return sorted(os.listdir(self.server.path("worlds", "default", "players")))

    def assertLatency(self, figure, count_at_least, ceiling_ms):
        self.assertGreaterEqual(figure["count"], count_at_least, figure)
        if figure["count"]:
            self.assertGreater(figure["max"], 0.0)
            self.assertLessEqual(figure["p50"], figure["p99"])
            self.assertLessEqual(figure["p99"], figure["max"] * (1 + 1 / 64.0))
            self.assertLess(figure["max"], ceiling_ms)

    def test_swarm_joins_walks_and_reuses_its_cache(self):
        self.start()
        bots, seconds = 10, 10
        final, intervals = self.swarm("--count", str(bots), "--ramp", "20", "--duration", str(seconds),
                                      "--interval", "2", "--seed", "5", "--view-radius", "2")
        b = final["bots"]
        self.assertEqual((b["target"], b["started"], b["accepted"], b["joined"], b["in_game"]), (bots,) * 5)
        self.assertEqual((b["failed"], b["disconnected"]), ({}, {}))
        self.assertGreaterEqual(len(intervals), 3)
        self.assertEqual(intervals[-1]["bots"]["in_game"], bots)
        self.assertLatency(final["join_ms"], bots, 10000)
        # Every bot pings each second on TCP and UDP; at most the last one is unanswered.
        for transport in ("tcp", "udp"):
            ping = final["ping_ms"][transport]
            self.assertGreaterEqual(ping["sent"], bots * (seconds - 1), transport)
            self.assertGreaterEqual(ping["answered"], ping["sent"] - bots, transport)
            self.assertLatency(ping, ping["answered"], 5000)
        # Walking at 20 moves a second; every other bot sees the moves.
        self.assertGreaterEqual(final["movement"]["moves_sent"], bots * 20 * (seconds - 2))
        self.assertGreater(final["movement"]["player_states"], 0)
        self.assertGreater(final["received"]["bytes"], 0)
        self.assertGreater(final["received"]["bytes_per_s"], 0)
        self.assertGreater(final["swarm_lag_ms"]["count"], 0)
        # WORLD_TIME every 2 s carries the server's own tick figures.
        server = final["server"]
        self.assertGreaterEqual(server["samples"], seconds // 2 - 1)
        self.assertLess(server["tick_ms"]["max"], 50.0)
        self.assertGreater(server["tps"]["p50"], 15.0)
        chunks = final["chunks"]
        self.assertGreaterEqual(chunks["requested"], bots * 25)
        self.assertEqual((chunks["invalid"], chunks["unrequested"]), (0, 0))
        # Radius 2 and height 1: 75 chunks around each bot, all answered.
        self.assertGreaterEqual(chunks["received"], bots * 75)
        self.assertGreaterEqual(chunks["received"], chunks["requested"] - bots * 32)
        self.assertLatency(chunks["latency_ms"], chunks["received"], 10000)
        self.assertGreater(chunks["per_s"], 0)
        self.assertGreater(chunks["bytes"], 0)
        # The first run filled the cache (at least one bot streamed the bundles).
        assets = final["assets"]
        self.assertGreaterEqual(assets["streamed"], 1)
        self.assertGreater(assets["bundles"], 0)
        self.assertEqual(assets["invalid"], 0)
        self.assertEqual(assets["streamed"] + assets["up_to_date"], bots)
        self.assertTrue(os.path.exists(os.path.join(self.cache, "synced.json")))
        self.assertGreater(len(os.listdir(os.path.join(self.cache, "bundles"))), 0)
        # Every bot left cleanly: the server saw each one go.
        for i in range(bots):
            self.server.wait_for(r"Player 'bot-%d' disconnected" % i)
        records = self.players()
        self.assertEqual(len(records), bots)

        # Same seed, same cache: nothing is streamed and the records are reused.
        final, _ = self.swarm("--count", str(bots), "--ramp", "40", "--duration", "2", "--interval", "0",
                              "--seed", "5", "--behaviour", "idle")
        self.assertEqual(final["bots"]["joined"], bots)
        self.assertEqual(final["assets"], {"up_to_date": bots, "streamed": 0, "bundles": 0, "bytes": 0, "invalid": 0})
        self.assertEqual(final["movement"]["moves_sent"], 0)
        self.assertGreaterEqual(final["chunks"]["received"], bots * 27)  # at least the nearest 3 x 3 x 3
        self.assertEqual(self.players(), records)
        self.server.wait_for(r"'bot-%d' is already asset-synced, nothing to stream" % (bots - 1))

    def test_chat_and_build_behaviours_send_their_frames(self):
        self.start()
        final, _ = self.swarm("--count", "3", "--duration", "11", "--interval", "0", "--behaviour", "walk+chat")
        self.assertGreaterEqual(final["chat"]["sent"], 3)
        # Each line goes to every player, the speaker included.
        self.assertGreaterEqual(final["chat"]["received"], final["chat"]["sent"] * 3)
        self.server.wait_for(r"\[Chat\] <bot-\d> bot-\d says hello \(1\)")
        final, _ = self.swarm("--count", "2", "--duration", "5", "--interval", "0", "--behaviour", "builder")
        self.assertGreaterEqual(final["building"]["block_actions"], 2)

    def test_refused_handshakes_are_reported_by_verdict(self):
        self.start("--server.password=sesame")
        final, _ = self.swarm("--count", "4", "--duration", "1", "--interval", "0", expect_code=1)
        self.assertEqual(final["bots"]["failed"], {"bad_password": 4})
        self.assertEqual(final["bots"]["joined"], 0)
        self.assertEqual(final["join_ms"]["count"], 0)
        self.assertIsNone(final["join_ms"]["p50"])
        final, _ = self.swarm("--count", "2", "--duration", "1", "--interval", "0", "--password", "sesame")
        self.assertEqual(final["bots"]["joined"], 2)

    def test_nothing_listening_fails_every_bot_with_a_reason(self):
        self.start()
        port = self.server.port
        self.server.stop()
        done = subprocess.run([BOTS, "--port", str(port), "--count", "3", "--duration", "0.5", "--format", "json",
                               "--cache", ""], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        final = json.loads(done.stdout.splitlines()[-1])
        self.assertEqual(final["bots"]["failed"], {"connect_failed": 3})


if __name__ == "__main__":
    main()
