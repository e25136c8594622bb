"""Worlds on disk: creation from the bundled template, the lock, --world.seed."""
import json
import os

from harness import ServerTestCase, main


class Worlds(ServerTestCase):
    def run_until_started(self, *extra):
        self.server.start(*extra)
        self.server.wait_for(r"Registered \d+ dimension\(s\)")
        return self.server

    def test_default_world_created_from_template_with_seed_and_lock(self):
        self.run_until_started("--world.seed=42")
        world = self.server.path("worlds", "default")
        doc = json.loads(self.server.read("worlds", "default", "world.json"))
        self.assertEqual(doc["seed"], 42)
        self.assertRegex(doc["uuid"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertNotIn("temp", doc)
        self.assertEqual(self.server.read("worlds", "default", "lock"), "%d\n" % self.server.proc.pid)
        dim = json.loads(self.server.read("worlds", "default", "dimensions", "overworld", "dimension.json"))
        self.assertEqual(dim["definition"], "base:dimensions/overworld")
        self.assertTrue(os.path.isdir(os.path.join(world, "players")))
        self.assertEqual(self.server.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(world, "lock")))
        # An existing world ignores --world.seed.
        self.run_until_started("--world.seed=99")
        self.assertEqual(json.loads(self.server.read("worlds", "default", "world.json"))["seed"], 42)
        self.assertEqual(self.server.stop(), 0)

    def test_unreadable_world_is_refused_with_exit_code_4(self):
        self.server.write("worlds/default/world.json", "{ broken")
        code = self.server.run(timeout=30)
        self.assertEqual(code, 4)
        self.assertIn("Failed to open the world", self.server.output())
        self.assertEqual(self.server.read("worlds", "default", "world.json"), "{ broken")
        self.assertEqual(os.listdir(self.server.path("worlds", "default")), ["world.json"],
                         "the folder is left as it was: no lock, no dimensions")

    def test_world_locked_by_a_live_process_is_refused(self):
        self.server.write("worlds/default/world.json", json.dumps({"name": "x", "seed": 1}))
        self.server.write("worlds/default/lock", "1\n")
        self.assertEqual(self.server.run(timeout=30), 4)
        self.assertIn("is already open by another server", self.server.output())


class WorldLocks(ServerTestCase):
    def test_stale_lock_is_taken_over(self):
        self.server.write("worlds/default/world.json", json.dumps({"name": "x", "seed": 1}))
        self.server.write("worlds/default/lock", "999999999\n")
        self.server.start()
        self.server.wait_for(r"Stale lock on '.*' \(pid 999999999 is gone\); taking it over")
        self.server.wait_for(r"Registered \d+ dimension\(s\)")
        self.assertEqual(self.server.read("worlds", "default", "lock"), "%d\n" % self.server.proc.pid)
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    main()
