"""The server network from a client's side: handshake verdicts, operator and
whitelist rights by player UUID, asset sync, ping, chat, rename, a second
login of the same player, and hostile frames."""
import json
import os
import shutil
import socket
import struct
import time
import uuid as uuidlib

import client as proto
from client import Client
from harness import ASSETS_DIR, Server, ServerTestCase, main


def uuid_text(raw):
    return str(uuidlib.UUID(bytes=raw))


class NetworkTestCase(ServerTestCase):
    def start(self, *extra, config=None):
        if config is not None:
            self.server.write("server.json", json.dumps(config))
        self.server.start(*extra)
        self.server.wait_for(r"Server ready")
        return self.server

    def client(self):
        c = Client(self.server.port).connect()
        self.addCleanup(c.close)
        return c

    def config(self):
        return json.loads(self.server.read("server.json"))

    def godmode(self, c, on=True):
        c.send(proto.GODMODE, bytes([1 if on else 0]))
        return c.expect(proto.GODMODE)[0]


class Handshake(NetworkTestCase):
    def test_accepted_response_status_and_join(self):
        self.start()
        doc = json.loads(self.server.read("worlds", "default", "world.json"))
        c = self.client()
        r = c.handshake("alice")
        self.assertEqual(r["status"], 0)
        self.assertEqual(r["size"], 75)
        self.assertEqual(uuid_text(r["world_uuid"]), doc["uuid"])
        self.assertNotEqual(r["token"], 0)
        self.assertEqual(r["tick_rate"], 20)
        self.assertNotEqual(r["player_uuid"], bytes(16))
        record = json.loads(self.server.read("worlds", "default", "players", uuid_text(r["player_uuid"]) + ".json"))
        self.assertEqual(record["name"], "alice")
        status = c.status()
        self.assertEqual((status["state"], status["text"], status["progress"]), (2, "", -1.0))
        self.assertNotEqual(status["asset_hash"], 0)
        self.server.wait_for(r"\[I\]\[NetServer\] Player 'alice' connected from 127\.0\.0\.1:\d+")

    def test_refusals_answer_with_status_then_close(self):
        self.server.write("server.json", json.dumps({"server": {
            "max_players": 1, "password": "hunter2", "banlist": ["mallory"], "whitelist": ["alice", "mallory"]}}))
        self.start()
        first = self.client()
        self.assertEqual(first.handshake("alice", password="hunter2")["status"], 0)
        # A connection that has not shaken hands does not count against the limit.
        idle = self.client()
        cases = [
            ("bad version", dict(name="bob", password="hunter2", version=47), 1),
            ("server full", dict(name="bob", password="hunter2"), 2),
        ]
        for label, kw, status in cases:
            with self.subTest(label):
                c = self.client()
                r = c.handshake(**kw)
                self.assertEqual(r["status"], status)
                self.assertEqual((r["player_uuid"], r["token"]), (bytes(16), 0))
                c.wait_closed(5)
        first.close()
        idle.close()
        self.server.wait_for(r"Player 'alice' disconnected")
        cases = [
            ("banned by name, also whitelisted", dict(name="mallory", password="hunter2"), 3),
            ("not whitelisted", dict(name="bob", password="hunter2"), 4),
            ("wrong password", dict(name="alice", password="hunter3"), 5),
        ]
        for label, kw, status in cases:
            with self.subTest(label):
                c = self.client()
                r = c.handshake(**kw)
                self.assertEqual(r["status"], status)
                self.assertEqual((r["player_uuid"], r["token"]), (bytes(16), 0))
                c.wait_closed(5)
        self.server.wait_for(r"Player 'alice' \(127\.0\.0\.1\) sent a wrong password")
        self.server.wait_for(r"Banned player 'mallory'")
        self.server.wait_for(r"Non-whitelisted player 'bob'")
        self.assertEqual(self.server.stop(), 0)
        out = self.server.output()
        self.assertNotIn("hunter2", out)
        self.assertNotIn("hunter3", out)
        for name in os.listdir(self.server.path("logs")):
            text = self.server.read("logs", name)
            self.assertNotIn("hunter2", text)
            self.assertNotIn("hunter3", text)

    def test_names_bind_to_the_first_player_and_rights_go_by_uuid(self):
        self.start("--op", "carol", config={"server": {"whitelist": ["alice", "bob", "carol"], "ops": ["bob"]}})
        alice, bob, carol = self.client(), self.client(), self.client()
        installation = uuidlib.uuid4().bytes
        alice.join("alice", client_uuid=installation)
        bob.join("bob")
        carol.join("carol")
        self.server.wait_for(r"\[W\]\[Server\] Whitelist entry 'alice' bound to the player who joined under that name")
        self.server.wait_for(r"\[W\]\[Server\] Operator list entry 'bob' bound")
        self.server.wait_for(r"\[W\]\[Server\] Operator grant for 'carol' bound")
        doc = self.config()["server"]
        ids = {name: uuid_text(c.player_uuid) for c, name in ((alice, "alice"), (bob, "bob"), (carol, "carol"))}
        self.assertEqual(doc["whitelist"], [ids["alice"], ids["bob"], ids["carol"]])
        self.assertEqual(doc["ops"], [ids["bob"]])
        self.assertNotIn("carol", json.dumps(doc))  # --op is for this session only
        # Operators by UUID: bob (from the list) and carol (from --op) get god mode, alice does not.
        self.assertEqual(self.godmode(bob), 1)
        self.assertEqual(self.godmode(carol), 1)
        self.assertEqual(self.godmode(alice), 0)
        self.server.wait_for(r"Non-op player 'alice' \(%s\) requested god mode on, denied" % ids["alice"])
        # Another installation joining under a bound name is a different player:
        # not whitelisted any more, and not an operator.
        impostor = self.client()
        self.assertEqual(impostor.handshake("alice")["status"], 4)
        # The whitelist admits by UUID: alice under another name still gets in.
        alice.close()
        again = self.client()
        self.assertEqual(again.handshake("alicia", client_uuid=installation)["status"], 0)
        self.assertEqual(again.player_uuid, alice.player_uuid)


    def test_a_port_in_use_fails_with_exit_code_3(self):
        self.start()
        second = Server(port=self.server.port)
        self.addCleanup(second.cleanup)
        self.assertEqual(second.run(timeout=30), 3)
        self.assertIn("Failed to bind port %d" % self.server.port, second.output())
        self.assertIn("Failed to start server networking", second.output())


class AssetSync(NetworkTestCase):
    def setUp(self):
        super().setUp()
        # A copy of the base assets with one incompressible 2.5 MiB bundle and
        # one 100-byte text that zstd cannot shrink.
        self.assets = self.server.path("assets")
        shutil.copytree(ASSETS_DIR, self.assets)
        os.makedirs(os.path.join(self.assets, "base", "sounds"))
        os.makedirs(os.path.join(self.assets, "base", "notes"))
        self.big = os.urandom(2 * 1048576 + 524288)
        with open(os.path.join(self.assets, "base", "sounds", "big.ogg"), "wb") as f:
            f.write(self.big)
        self.note = os.urandom(100)
        with open(os.path.join(self.assets, "base", "notes", "short.txt"), "wb") as f:
            f.write(self.note)
        base = self.server.base_args
        self.server.base_args = lambda: [a if a != ASSETS_DIR else self.assets for a in base()]

    def test_sync_order_pieces_and_second_request(self):
        self.start()
        c = self.client()
        c.handshake("alice")
        asset_hash = c.status()["asset_hash"]
        out = c.sync()
        order = out["order"]
        self.assertEqual(order[0], proto.ASSETS_MANIFEST)
        self.assertEqual(order[-3:], [proto.REGISTRY_SYNC, proto.PLUGIN_CHANNELS, proto.ASSETS_END])
        self.assertTrue(all(t == proto.ASSETS_CHUNK for t in order[1:-3]))
        bundles = out["manifest"]["bundles"]
        names = [b["name"] for b in bundles]
        self.assertIn("base/world/world.json", names)
        self.assertEqual(sum(b["key"] for b in bundles) % (1 << 64), asset_hash)
        big = names.index("base/sounds/big.ogg")
        self.assertEqual((bundles[big]["compressed"], bundles[big]["size"]), (0, len(self.big)))
        self.assertEqual([(o, n) for i, o, n in out["chunks"] if i == big],
                         [(0, 1048576), (1048576, 1048576), (2097152, 524288)])
        self.assertEqual(out["stored"][big], self.big)
        note = names.index("base/notes/short.txt")
        self.assertEqual((bundles[note]["compressed"], bundles[note]["size"], bundles[note]["stored"]), (0, 100, 100))
        self.assertEqual(out["stored"][note], self.note)
        for i, b in enumerate(bundles):
            self.assertEqual(len(out["stored"][i]), b["stored"])
        self.assertEqual(out["channels"], [])
        self.server.wait_for(r"Streaming %d asset bundle\(s\) \(\d+ stored bytes, 0 obsolete\) to 'alice'" % len(bundles))

        # In game now: a repeated request with the current hash gets an empty manifest.
        again = c.sync(asset_hash=asset_hash)
        self.assertEqual(again["manifest"], {"bundles": [], "obsolete": []})
        self.assertEqual(again["order"], [proto.ASSETS_MANIFEST, proto.REGISTRY_SYNC, proto.PLUGIN_CHANNELS,
                                          proto.ASSETS_END])
        self.server.wait_for(r"'alice' is already asset-synced, nothing to stream")

        # One sync in flight per connection: a request sent behind another is ignored.
        third = self.client()
        third.handshake("carol")
        request = struct.pack("<QI", 0, 0)
        third.send_raw(proto.frame(proto.ASSETS_REQUEST, request) * 2)
        third.expect(proto.ASSETS_END)
        types = [t for t, _ in third.drain(0.5)]  # includes the frames seen before ASSETS_END
        self.assertEqual((types.count(proto.ASSETS_MANIFEST), types.count(proto.ASSETS_END)), (1, 0))
        self.server.wait_for(r"Assets request from 127\.0\.0\.1 while its sync is in flight, ignoring")

        # Keys the client holds are skipped; unknown ones are obsolete.
        other = self.client()
        other.handshake("bob")
        held = [bundles[big]["key"], bundles[note]["key"]]
        partial = other.sync(keys=held + [12345])
        self.assertEqual(len(partial["manifest"]["bundles"]), len(bundles) - 2)
        self.assertEqual(partial["manifest"]["obsolete"], [12345])


class Traffic(NetworkTestCase):
    def test_ping_before_and_after_handshake_over_tcp_and_udp(self):
        self.start()
        c = self.client()
        self.assertEqual(c.ping(1), 1)
        self.assertEqual(c.udp_ping(2, token=0), 2)
        self.assertEqual(c.udp_ping(3, token=12345), 3)  # a token of no session still gets a PONG
        c.handshake("alice")
        self.assertEqual(c.ping(2 ** 64 - 1), 2 ** 64 - 1)
        self.assertEqual(c.udp_ping(4), 4)

    def test_discovery_answers_on_the_game_port(self):
        self.start("--server.discoverable=true", "--server.name=Test \x01World")
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.settimeout(2)
        udp.sendto(struct.pack("<HI", proto.DISCOVERY_REQUEST, proto.DISCOVERY_MAGIC + 1), ("127.0.0.1", self.server.port))
        udp.sendto(struct.pack("<HI", proto.DISCOVERY_REQUEST, proto.DISCOVERY_MAGIC), ("127.0.0.1", self.server.port))
        data, _ = udp.recvfrom(2048)
        r = proto.Reader(data)
        self.assertEqual(r.take("<H"), proto.DISCOVERY_RESPONSE)
        self.assertEqual((r.take("<I"), r.take("<H")), (proto.DISCOVERY_MAGIC, self.server.port))
        self.assertEqual(r.string(), "Test \x01World")
        r.string(), r.string()
        self.assertEqual(r.take("<HH"), (0, 16))
        udp.settimeout(0.3)
        self.assertRaises(socket.timeout, udp.recvfrom, 2048)  # the bad magic got no answer

    def test_chat_relay_private_lines_and_control_characters(self):
        self.start()
        alice, bob, carol = self.client(), self.client(), self.client()
        alice.join("alice")
        bob.join("bob")
        carol.join("ca\x1b[31mrol")  # the escape is removed from the name
        for c in (alice, bob, carol):
            c.drain(0.3)
        bob.chat("hello \x1b[2Jworld\x07")
        for c in (alice, bob, carol):
            m = c.message()
            self.assertEqual((m["kind"], m["name"], m["text"]), (1, "bob", "hello [2Jworld"))
        self.server.wait_for(r"\[I\]\[Chat\] <bob> hello \[2Jworld$")
        alice.chat("psst", to="ca[31mrol")
        self.assertEqual(carol.message()["text"], "psst")
        alice.chat("anyone?", to="nobody")
        self.server.wait_for(r"\[I\]\[Chat\] <alice -> nobody> anyone\?")
        for c in (alice, bob):
            self.assertNotIn(proto.MESSAGE, [t for t, _ in c.drain(0.3)])
        self.assertNotIn("\x1b", self.server.output())

    def test_rename_changes_only_the_sender(self):
        self.start()
        alice, bob = self.client(), self.client()
        alice.join("alice")
        bob.join("bob")
        alice.drain(0.2)
        bob.drain(0.2)
        bob.rename("eve", player_uuid=alice.player_uuid)  # names alice's uuid
        for c in (alice, bob):
            r = proto.parse_rename(c.expect(proto.PLAYER_RENAME))
            self.assertEqual((r["uuid"], r["name"]), (bob.player_uuid, "eve"))
        self.server.wait_for(r"Player 'bob' renamed to 'eve'")
        record = json.loads(self.server.read("worlds", "default", "players", uuid_text(alice.player_uuid) + ".json"))
        self.assertEqual(record["name"], "alice")

    def test_second_login_supersedes_silently_and_keeps_the_newer_position(self):
        self.start()
        watcher = self.client()
        watcher.join("watcher")
        installation = uuidlib.uuid4().bytes
        old = self.client()
        old.join("alice", client_uuid=installation)
        old.move(100.5, 400.0, 100.5, sequence=1)  # in the air: no correction
        watcher.drain(0.3)
        new = self.client()
        new.join("alice", client_uuid=installation)
        self.assertEqual(new.player_uuid, old.player_uuid)
        old.wait_closed(5)
        new.move(5.5, 401.0, 6.5, sequence=1)
        seen = watcher.drain(0.5)
        self.assertNotIn(proto.PLAYER_LEAVE, [t for t, _ in seen])
        self.assertFalse(any(t == proto.MESSAGE and b"left the game" in b for t, b in seen))
        self.assertEqual(self.server.index_of(r"Player 'alice' disconnected"), -1)
        self.assertEqual(self.server.index_of(r"alice left the game"), -1)
        new.close()
        self.server.wait_for(r"Player 'alice' disconnected")
        self.assertEqual(self.server.stop(), 0)
        record = json.loads(self.server.read("worlds", "default", "players", uuid_text(new.player_uuid) + ".json"))
        self.assertEqual(record["position"], [5.5, 401.0, 6.5])

    def test_departure_is_announced_to_the_others(self):
        self.start()
        alice, bob = self.client(), self.client()
        alice.join("alice")
        bob.join("bob")
        texts = []  # a MOTD and alice's own arrival may come first
        while "<c #8f8>bob</c> joined the game" not in texts and len(texts) < 4:
            texts.append(alice.message()["text"])
        self.assertIn("<c #8f8>bob</c> joined the game", texts)
        self.server.wait_for(r"\[I\]\[Chat\] bob joined the game")
        alice.drain(0.3)
        bob.move(1.5, 70.0, 2.5, sequence=3)
        bob.close()
        leave = alice.expect(proto.PLAYER_LEAVE)
        self.assertEqual(leave, bob.player_uuid)
        self.assertEqual(alice.message()["text"], "<c #f88>bob</c> left the game")
        self.server.wait_for(r"\[I\]\[Chat\] bob left the game")


class HostileFrames(NetworkTestCase):
    def test_connections_awaiting_their_handshake_are_capped(self):
        self.start("--server.max-players=1")  # cap: 64 + 2 x 1
        socks = [socket.create_connection(("127.0.0.1", self.server.port)) for _ in range(80)]
        try:
            closed = 0
            for s in socks:
                s.settimeout(0.05)
                try:
                    closed += s.recv(1) == b""
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    closed += 1
            self.assertEqual(closed, 80 - 66)
            self.server.wait_for(r"Refusing connection from 127\.0\.0\.1:\d+: 66 connections await their handshake")
        finally:
            for s in socks:
                s.close()
        # Once they are gone, players get in again.
        time.sleep(0.3)
        self.assertEqual(self.client().handshake("alice")["status"], 0)

    def test_malformed_frames_close_only_the_offender(self):
        self.start()
        bystander = self.client()
        bystander.join("bystander")
        cases = [
            ("oversized length", lambda c: c.send_raw(struct.pack("<IH", 9 * 1048576, proto.PING))),
            ("unknown type", lambda c: c.send(77, b"")),
            ("truncated body", lambda c: c.send(proto.PING, b"\x01\x02\x03\x04")),
            ("handshake repeated", lambda c: (c.handshake("again"), c.send(
                proto.HANDSHAKE_REQUEST, proto.handshake_request("again", uuidlib.uuid4().bytes)))),
            ("world request before joining", lambda c: c.send(proto.CHUNK_REQUEST, struct.pack("<Hiii", 0, 0, 0, 0))),
            ("non-finite position", lambda c: (c.join("nan"), c.move(float("nan"), 0.0, 0.0))),
            ("position beyond the world", lambda c: (c.join("far"), c.move(2.0 ** 31, 0.0, 0.0))),
        ]
        for i, (label, act) in enumerate(cases):
            with self.subTest(label):
                c = self.client()
                act(c)
                c.wait_closed(5)
                self.assertEqual(bystander.ping(i), i)
        self.server.wait_for(r"Oversized frame")
        self.server.wait_for(r"Unknown packet type 77 from 127\.0\.0\.1, dropping")
        self.server.wait_for(r"Invalid handshake from 127\.0\.0\.1, dropping")
        self.server.wait_for(r"Invalid player move from 127\.0\.0\.1, dropping")
        self.assertEqual(bystander.ping(99), 99)


if __name__ == "__main__":
    main()
