"""Block definitions at start-up: the bundled content pack fills the block and
shape registries without a warning, and a broken block file is reported
without stopping the server."""
import re

from harness import ASSETS_DIR, ServerTestCase, main


class Blocks(ServerTestCase):
    def test_bundled_blocks_load_without_a_warning(self):
        self.server.start("--log-level", "debug")
        self.server.wait_for(r"App initialized successfully")
        m = self.server.wait_for(r"\[D\]\[Blocks\] Block registry ready: (\d+) block\(s\) \+ (\d+) variant\(s\) "
                                 r"of (\d+) template\(s\), 0 dropped")
        self.assertGreaterEqual(int(m.group(1)), 20)
        self.assertGreaterEqual(int(m.group(2)), 1)
        self.server.wait_for(r"\[D\]\[Shapes\] Shape registry ready: \d+ shape\(s\), 0 dropped")
        self.assertInOrder(r"Block registry ready", r"Shape registry ready", r"Registries initialized",
                           r"App initialized successfully")
        self.assertEqual(self.server.stop(), 0)
        self.assertNotRegex(self.server.output(), r"\[[WE]\]")

    def test_broken_block_file_is_reported_and_the_rest_loads(self):
        assets = self.server.path("assets")
        self.server.write("assets/base/blocks/stone.json", '{"properties": {"density": 2600}}')
        self.server.write("assets/base/blocks/odd.json", '["not", "a", "block"]')
        args = [a if a != ASSETS_DIR else assets for a in self.server.base_args()]
        self.server.start(*args, "--log-level", "debug", base=False)
        self.server.wait_for(r"\[W\]\[Blocks\] Failed to parse block definition 'base:blocks/odd'")
        self.server.wait_for(r"Block registry ready: 1 block\(s\) \+ 0 variant\(s\) of 0 template\(s\), 0 dropped")
        self.server.wait_for(r"App initialized successfully")
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    main()
