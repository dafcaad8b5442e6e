"""The status page in a real browser (headless Chromium through Selenium) against dyx_gateway in front
of kv_simulator: the line shows as answering and a ramping value's trend grows; the simulator is
stopped and the same page, never reloaded, shows the line silent with its cause; it answers again
once the simulator goes on, and shows the port down with its cause once the simulator has ended.
A screenshot of each state is kept in OUTPUT.

Usage: status_page_test.py GATEWAY LIBRARY SIMULATOR OUTPUT"""

import os
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

from running_gateway import Gateway, Simulator, line_config

CHROMEDRIVER = "/usr/bin/chromedriver"
STATE_LIMIT_S = 15  # the page updates every second; a controller's silence shows within a few
LINE = '[data-line="0"]'
RAMPED = 'tr[data-item="holding:100"]'


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1100,900", f"--user-data-dir={profile}", "--no-first-run"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(STATE_LIMIT_S)
    driver.set_script_timeout(STATE_LIMIT_S)
    return driver


def wait_for(driver, what, condition):
    try:
        return WebDriverWait(driver, STATE_LIMIT_S, poll_frequency=0.2).until(lambda d: condition(d))
    except TimeoutException:
        fail(f"{what} within {STATE_LIMIT_S} s; the page shows:\n{text(driver, 'main')}")


# Read in one script each: the page redraws every second, so an element found in one call may be
# gone by the next.
def attribute(driver, selector, name):
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;",
        selector, name)


def text(driver, selector):
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", selector)


def samples(driver):
    return int(attribute(driver, f"{RAMPED} td.trend", "data-samples") or 0)


def screenshot(driver, output, name):
    path = os.path.join(output, name)
    driver.save_screenshot(path)
    print(f"screenshot: {path}")


def main(gateway_path, library_path, simulator_path, output):
    os.makedirs(output, exist_ok=True)
    simulator = Simulator(simulator_path, ["--ramp", "DM0100:300", "--set", "DM0101=42", "--set", "DM0102=1000"])
    gateway = None
    driver = None
    profile = tempfile.TemporaryDirectory(prefix="gateway-browser-")
    try:
        gateway = Gateway(gateway_path, library_path, line_config(
            simulator.device, line='[[line.poll]]\nitems = ["holding:100-102"]\ninterval = 200\n'))
        driver = browser(profile.name)
        driver.get(gateway.url + "/")
        # A mark in the page's own state: were the page ever loaded again, it would be gone.
        driver.execute_script("window.notReloaded = true;")

        wait_for(driver, "the line answering", lambda d: attribute(d, LINE, "data-state") == "answering")
        if "answering" not in text(driver, f"{LINE} .state"):
            fail(f"the state reads {text(driver, f'{LINE} .state')!r}")
        if simulator.device not in text(driver, f"{LINE} .facts"):
            fail("the line's device is not shown")
        first = wait_for(driver, "a trend of two samples", lambda d: samples(d) >= 2 and samples(d))
        first_value = text(driver, f"{RAMPED} td.value")
        wait_for(driver, "the trend growing", lambda d: samples(d) >= first + 2)
        wait_for(driver, "the ramping value changing", lambda d: text(d, f"{RAMPED} td.value") != first_value)
        if text(driver, 'tr[data-item="holding:101"] td.value') != "42":
            fail("holding 101 does not show 42")
        screenshot(driver, output, "status-answering.png")

        simulator.pause()
        wait_for(driver, "the line silent", lambda d: attribute(d, LINE, "data-state") == "silent")
        state = text(driver, f"{LINE} .state")
        if "silent since" not in state or "the controller does not answer (DM$01" not in state:
            fail(f"the silent state reads {state!r}")
        screenshot(driver, output, "status-silent.png")

        simulator.resume()
        wait_for(driver, "the line answering again", lambda d: attribute(d, LINE, "data-state") == "answering")
        if driver.execute_script("return window.notReloaded === true;") is not True:
            fail("the page was loaded again")

        # A phone's screen: one column, nothing wider than the screen but the tables' own scrolling.
        driver.set_window_size(390, 844)
        wait_for(driver, "the page fitting a phone's width",
                 lambda d: d.execute_script("return document.documentElement.scrollWidth <= window.innerWidth;"))
        screenshot(driver, output, "status-phone.png")

        # The simulator ends and its pseudo-terminal goes: the line is down, with the log's cause.
        driver.set_window_size(1100, 900)
        simulator.stop()
        wait_for(driver, "the port down", lambda d: attribute(d, LINE, "data-state") == "port down")
        state = text(driver, f"{LINE} .state")
        if "port down since" not in state or "the line hung up or the port" not in state:
            fail(f"the port-down state reads {state!r}")
        screenshot(driver, output, "status-port-down.png")
        if driver.execute_script("return window.notReloaded === true;") is not True:
            fail("the page was loaded again")
        print("the page showed the line answering, its trend growing, silent with its cause, answering again "
              "and its port down with its cause, with no reload")
    finally:
        if driver:
            driver.quit()
        if gateway:
            gateway.stop()
        simulator.stop()
        profile.cleanup()


if __name__ == "__main__":
    main(*sys.argv[1:5])
