"""Start-up, command line, signals, exit codes and the shutdown order."""
import os
import signal

from harness import ServerTestCase, main


class Lifecycle(ServerTestCase):
    def test_help_prints_options_in_registration_order_and_opens_nothing(self):
        code = self.server.run("--help")
        self.assertEqual(code, 0)
        out = self.server.output()
        self.assertRegex(out, r"(?m)^Quarnix v0\.9\.0 \([0-9a-f]{8}\)$")
        options = [line.split(":")[0].strip() for line in out.splitlines() if line.startswith("  ")]
        expected_start = ["-h, --help", "--version", "-v, --verbose", "-c, --config", "-l, --log-level",
                          "--logs-dir", "-n, --no-config", "--assets-dir"]
        self.assertEqual(options[:len(expected_start)], expected_start)
        for later in ["--op", "--no-console", "--server.name", "--server.max-players", "--world.seed", "--world"]:
            self.assertIn(later, options)
        self.assertLess(options.index("--op"), options.index("--no-console"))
        self.assertLess(options.index("--no-console"), options.index("--server.name"))
        self.assertNotIn("--server.whitelist", options)  # json keys get no option
        self.assertFalse(os.path.exists(self.server.path("worlds")))
        self.assertNotIn("Listening on", out, "no port is opened")

    def test_version_prints_header_only(self):
        code = self.server.run("--version")
        self.assertEqual(code, 0)
        lines = [l for l in self.server.output().splitlines() if not l.startswith("[")]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^Quarnix v0\.9\.0 \([0-9a-f]{8}\)$")

    def test_signals_stop_cleanly_in_order(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                self.server.start("--log-level=debug", "--server.spawn-pregen-radius=0")
                self.server.wait_for(r"Server ready", timeout=60)
                self.server.send(sig)
                self.assertEqual(self.server.wait_exit(), 0)
                self.server.wait_for(r"\[I\]\[Server\] Received signal \(%d\)\. Shutting down\.\.\." % sig)
                self.assertInOrder(r"Received signal", r"Chunk service stopped", r"Server network shut down",
                                   r"Shutting down app", r"Engine shutting down",
                                   r"Shutting down configuration registry", r"Shutting down event bus",
                                   r"Shutting down command line parser", r"Shutting down logger")

    def test_empty_server_shutdown(self):
        code = self.server.run("--server.empty-shutdown-seconds=2", timeout=30)
        self.assertEqual(code, 0)
        self.server.wait_for(r"No player connected for 2s\. Shutting down\.\.\.")

    def test_log_file_per_run(self):
        self.server.run("--version")
        logs = os.listdir(self.server.path("logs"))
        self.assertEqual(len(logs), 1)
        self.assertRegex(logs[0], r"^server-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log$")
        text = self.server.read("logs", logs[0])
        self.assertIn("=== Session Started ===", text)
        self.assertIn("* Quarnix Engine v0.9.0", text)

    def test_op_grant_is_for_this_session_only(self):
        self.server.start("--op", "alice")
        self.server.wait_for(r"Granted operator to 'alice' for this session")
        self.assertEqual(self.server.stop(), 0)
        self.assertNotIn("alice", self.server.read("server.json"))

    def test_reload_signal_is_consumed(self):
        self.server.start("--log-level=debug")
        self.server.wait_for(r"App initialized successfully")
        self.server.send(signal.SIGHUP)
        self.server.wait_for(r"Reload signal received")
        self.server.wait_for(r"Loaded configuration from")
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    main()
