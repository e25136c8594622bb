"""server.json: defaults, clamping, wrong types, unknown members, broken files."""
import json
import os
import stat

from harness import ServerTestCase, main

SERVER_KEYS = ["name", "address", "port", "description", "discoverable", "max_players", "motd", "password",
               "whitelist", "banlist", "ops", "icon", "tick_rate", "spawn_pregen_radius", "chunk_evict_radius",
               "empty_shutdown_seconds"]


class ConfigFile(ServerTestCase):
    def run_briefly(self, *extra):
        """Starts, waits until start-up is done, stops with SIGTERM."""
        self.server.start(*extra)
        self.server.wait_for(r"App initialized successfully")
        self.server.wait_for(r"Persisted|Created config file|Loaded configuration", timeout=10)
        return self.server.stop()

    def test_defaults_written_in_registration_order_with_mode_0600(self):
        # Only the command-line basics: no overrides of the keys checked here.
        self.assertEqual(self.server.run("--config", self.server.config_path, "--logs-dir", self.server.path("logs"),
                                         "--server.empty-shutdown-seconds=1", base=False), 0)
        doc = json.loads(self.server.read("server.json"))
        self.assertEqual(list(doc.keys()), ["locale", "server", "world"])
        self.assertEqual(list(doc["server"].keys()), SERVER_KEYS)
        self.assertEqual(doc["server"]["name"], "Quarnix Server")
        self.assertEqual(doc["server"]["port"], 1983)
        self.assertEqual(doc["server"]["whitelist"], [])
        self.assertEqual(doc["world"], "default")
        mode = stat.S_IMODE(os.stat(self.server.config_path).st_mode)
        self.assertEqual(mode, 0o600)

    def test_port_out_of_range_is_clamped(self):
        code = self.server.run("--config", self.server.config_path, "--logs-dir", self.server.path("logs"), "-v",
                               "--server.port=70000", "--server.empty-shutdown-seconds=1", base=False)
        self.assertEqual(code, 0)
        self.server.wait_for(r"\[W\]\[Config\] Config 'server\.port' value 70000 is outside \[1, 65535\], "
                             r"clamped to 65535")

    def test_wrong_type_file_value_keeps_default(self):
        self.server.write("server.json", json.dumps({"server": {"port": 1983.0, "max_players": "many"}}))
        self.assertEqual(self.run_briefly(), 0)
        out = self.server.output()
        self.assertIn("Config file value for 'server.max_players' has the wrong type, keeping current value", out)
        doc = json.loads(self.server.read("server.json"))
        self.assertEqual(doc["server"]["max_players"], 16)

    def test_unknown_members_kept_and_non_object_replaced(self):
        self.server.write("server.json", json.dumps({"custom": {"keep": [1, 2]}, "server": 5}))
        self.assertEqual(self.run_briefly(), 0)
        doc = json.loads(self.server.read("server.json"))
        self.assertEqual(doc["custom"], {"keep": [1, 2]})
        self.assertIsInstance(doc["server"], dict)
        self.assertEqual(doc["server"]["port"], self.server.port)

    def test_broken_file_is_moved_aside_not_lost(self):
        broken = '{"server": {"password": "hunter2", "ops": ["alice"]'
        self.server.write("server.json", broken)
        self.assertEqual(self.run_briefly(), 0)
        aside = [n for n in os.listdir(self.server.folder) if n.startswith("server.json.bad-")]
        self.assertEqual(len(aside), 1, os.listdir(self.server.folder))
        self.assertEqual(self.server.read(aside[0]), broken)
        self.assertIn("Failed to parse config file", self.server.output())
        self.assertRegex(self.server.output(), r"\[E\]\[Config\] Moved the unreadable config file")
        doc = json.loads(self.server.read("server.json"))
        self.assertEqual(doc["server"]["ops"], [])

    def test_non_object_root_is_moved_aside(self):
        self.server.write("server.json", "[1, 2, 3]")
        self.assertEqual(self.run_briefly(), 0)
        self.assertIn("root is not an object", self.server.output())
        aside = [n for n in os.listdir(self.server.folder) if n.startswith("server.json.bad-")]
        self.assertEqual(len(aside), 1)

    def test_password_is_never_logged(self):
        self.server.write("server.json", json.dumps({"server": {"password": "s3cret-pass"}}))
        self.assertEqual(self.run_briefly("--log-level=debug", "--server.password=cmd-secret"), 0)
        logs = os.listdir(self.server.path("logs"))
        text = self.server.output() + "".join(self.server.read("logs", n) for n in logs)
        self.assertNotIn("s3cret-pass", text)
        self.assertNotIn("cmd-secret", text)

    def test_world_seed_stays_on_the_command_line(self):
        self.assertEqual(self.run_briefly("--world.seed=42"), 0)
        doc = json.loads(self.server.read("server.json"))
        self.assertEqual(doc["world"], "default")
        self.assertNotIn("world.seed", self.server.output().replace("--world.seed", ""))
        self.assertEqual(self.run_briefly(), 0)
        self.assertNotIn("wrong type", self.server.output())


if __name__ == "__main__":
    main()
