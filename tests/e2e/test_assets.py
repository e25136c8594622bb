"""The asset store and the locale at start-up: the bundled content pack loads,
and a broken asset is reported without stopping the server."""
import os
import re

from harness import ASSETS_DIR, ServerTestCase, main


class Assets(ServerTestCase):
    def test_bundled_assets_and_english_load_at_start(self):
        self.server.start()
        self.server.wait_for(r"App initialized successfully")
        files = sum(len(names) for _, _, names in os.walk(ASSETS_DIR))
        m = self.server.wait_for(r"\[I\]\[Assets\] Loaded (\d+) asset files from '%s' \((\d+) entries, "
                                 r"version ([0-9a-f]{16})\)" % re.escape(ASSETS_DIR))
        self.assertEqual(int(m.group(1)), files)
        self.assertGreaterEqual(int(m.group(2)), 1)
        self.assertNotEqual(m.group(3), "0" * 16)
        m = self.server.wait_for(r"\[I\]\[Locale\] Loaded (\d+) translation keys from (\d+) language files "
                                 r"for 'en_us'")
        self.assertGreaterEqual(int(m.group(1)), 3)
        self.assertInOrder(r"Initializing app", r"\[Assets\] Loaded", r"\[Locale\] Loaded",
                           r"App initialized successfully")
        self.assertEqual(self.server.stop(), 0)
        self.assertNotRegex(self.server.output(), r"\[[WE]\]\[(Assets|Locale)\]")
        self.assertIn('"locale": "en_us"', self.server.read("server.json"))

    def test_broken_json_asset_is_reported_and_the_server_runs_on(self):
        assets = self.server.path("assets")
        self.server.write("assets/base/lang/en_us.json", '{"loading": {"preparing_world": "Preparing world"}}')
        self.server.write("assets/base/blocks/broken.json", '{"hardness": 3,,}')
        args = [a if a != ASSETS_DIR else assets for a in self.server.base_args()]
        self.server.start(*args, base=False)
        self.server.wait_for(r"\[W\]\[Assets\] Failed to parse asset '%s/base/blocks/broken\.json': .+ \(at byte 16\)"
                             % re.escape(assets))
        self.server.wait_for(r"\[W\]\[App\] Failed to load the base assets folder")
        self.server.wait_for(r"Loaded 2 asset files from '%s' \(1 entries" % re.escape(assets))
        self.server.wait_for(r"Loaded 1 translation keys from 1 language files for 'en_us'")
        self.server.wait_for(r"App initialized successfully")
        self.assertIsNone(self.server.proc.poll())
        self.assertEqual(self.server.stop(), 0)

    def test_missing_assets_folder_is_reported_and_the_server_runs_on(self):
        missing = self.server.path("no-such-assets")
        args = [a if a != ASSETS_DIR else missing for a in self.server.base_args()]
        self.server.start(*args, base=False)
        self.server.wait_for(r"\[W\]\[Assets\] Cannot open assets folder '%s'" % re.escape(missing))
        self.server.wait_for(r"\[W\]\[Locale\] No language files found for 'en_us'")
        self.server.wait_for(r"App initialized successfully")
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    main()
