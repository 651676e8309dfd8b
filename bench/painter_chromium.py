#!/usr/bin/python3
"""The shell benchmark's painter page in headless Chromium, the reference for
WebKit's figures: serves the page's folder on a loopback port and prints one
JSON line with the same in-page timings. Usage: painter_chromium.py PAGE_DIR ROUNDS.
Exit 77 when Chromium or its driver is missing."""
import functools
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading


def main():
    page, rounds = sys.argv[1], int(sys.argv[2])
    chromium = shutil.which('chromium') or shutil.which('chromium-browser')
    driver_path = shutil.which('chromedriver')
    if not chromium or not driver_path:
        print(json.dumps({'error': 'chromium or chromedriver is missing'}))
        return 77
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def guess_type(self, path):
            return 'text/javascript' if path.endswith('.js') else super().guess_type(path)

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Quiet, directory=page))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp(prefix='painter-chromium-')
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--window-size=1920,1080',
                '--user-data-dir=' + profile):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    try:
        driver.set_script_timeout(120)
        driver.get(f'http://127.0.0.1:{server.server_address[1]}/index.html')
        ready = "return document.getElementById('state').textContent"
        for _ in range(200):
            if driver.execute_script(ready) == 'ready':
                break
        result = driver.execute_async_script(f"""const done = arguments[0];
            const only = benchDrawOnly({rounds});
            benchScheduled({rounds}, 510).then(frame => benchScheduled({rounds}, 1).then(one =>
              done(Object.assign(only, {{scheduled_frame_ms: frame, scheduled_tile_ms: one}}))));""")
        print(json.dumps(result))
        return 0
    finally:
        driver.quit()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
