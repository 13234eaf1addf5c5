"""The web board in a real headless chromium, driven by selenium, against a
real server process: whole games by clicking, hints, undo/redo, pasting,
the graph, the thinking line with cancel, the move list, values from O's
side, a pass, board flip, phone width, a worker killed mid-hint and
reconnecting after a server restart. The screenshots are written to the
test's temporary directory, and also to $FLIPCORE_SCREENSHOTS when set
(the README's pictures in docs/ are made that way)."""

from __future__ import annotations

import os
import shutil
import signal
import time
from pathlib import Path

import pytest

from flipcore import Engine, legal_moves, parse_board_string, replay_record, square_name
from flipcore.draw.words import describe_result, short_evaluation
from flipcore.game.position import Position
from flipcore.game.result import result_of
from flipcore.game.value_scale import Evaluation
from web_support import ServerProcess, game_with_a_pass

selenium = pytest.importorskip("selenium")
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

pytestmark = [pytest.mark.browser, pytest.mark.timeout(120)]

SCREENSHOTS = os.environ.get("FLIPCORE_SCREENSHOTS")
COLUMNS = "abcdefgh"


def chromium_path() -> str:
    found = (
        os.environ.get("FLIPCORE_CHROMIUM")
        or shutil.which("chromium")
        or shutil.which("chromium-browser")
    )
    if not found:
        pytest.skip("no chromium on PATH (set FLIPCORE_CHROMIUM)")
    return found


def new_driver(profile: Path, width: int = 1200, height: int = 1000) -> webdriver.Chrome:
    options = webdriver.ChromeOptions()
    options.binary_location = chromium_path()
    for argument in (
        "--headless",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        f"--user-data-dir={profile}",
        f"--window-size={width},{height}",
    ):
        options.add_argument(argument)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver_path = (
        os.environ.get("FLIPCORE_CHROMEDRIVER")
        or shutil.which("chromedriver")
        or "/usr/bin/chromedriver"
    )
    return webdriver.Chrome(options=options, service=Service(executable_path=driver_path))


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    process = ServerProcess(tmp_path_factory.mktemp("web-data"), 0, "--max-depth", "30")
    yield process
    process.stop()


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    browser = new_driver(tmp_path_factory.mktemp("chromium-profile"))
    yield browser
    browser.quit()


class Board:
    """The page as a user sees it, read from the DOM."""

    def __init__(self, driver, url):
        self.driver = driver
        driver.get(url)
        # A page reloaded in the same tab loads back the game it showed; start afresh.
        self.wait_for(self.connected)
        self.click("new")
        self.wait_for(lambda: (self.data("plies"), self.data("start")) == ("0", ""))

    def data(self, name):
        return self.driver.execute_script(f"return document.body.dataset.{name} ?? null")

    def connected(self):
        return self.driver.find_element(By.ID, "conn").get_attribute("data-state") == "open"

    def wait_for(self, condition, seconds=30.0):
        return WebDriverWait(self.driver, seconds, poll_frequency=0.05).until(lambda _: condition())

    def settle(self):
        """Waits until no engine move or hint of this page is running."""
        self.wait_for(lambda: self.data("thinking") == "")

    def squares(self):
        """{name: (cell, legal, value or None)} from the board's SVG."""
        rows = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#board [data-square]')).map(g =>"
            " [g.dataset.square, g.dataset.cell, !!g.dataset.legal, g.dataset.value ?? null])"
        )
        return {
            name: (int(cell), legal, None if v is None else float(v))
            for name, cell, legal, v in rows
        }

    def position(self, to_move):
        squares = self.squares()
        cells = tuple(squares[f"{COLUMNS[i % 8]}{i // 8 + 1}"][0] for i in range(64))
        return Position(cells, to_move)

    def marked(self, attribute):
        return sorted(
            self.driver.execute_script(
                f"return Array.from(document.querySelectorAll('#board [data-{attribute}]'))"
                ".map(g => g.dataset.square)"
            )
        )

    def click_square(self, name):
        # The board is redrawn by every state the server sends (the graph's
        # background values too), so a square found may be replaced at once.
        for _ in range(20):
            try:
                self.driver.find_element(By.CSS_SELECTOR, f'#board [data-square="{name}"]').click()
                return
            except StaleElementReferenceException:
                continue
        raise AssertionError(f"could not click {name}")

    def play(self, *names):
        """Clicks each square in turn, waiting for the move to be on the record."""
        for name in names:
            expected = self.data("record") + name
            self.click_square(name)
            self.wait_for(lambda expected=expected: self.data("record") == expected)

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def settings(self, human="both", depth=1):
        Select(self.driver.find_element(By.ID, "human")).select_by_value(human)
        field = self.driver.find_element(By.ID, "depth")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(str(depth))
        self.click("record")  # leaving the field sends the change
        self.wait_for(
            lambda: self.driver.execute_script("return document.activeElement.id") != "depth"
        )

    def paste(self, text):
        area = self.driver.find_element(By.ID, "paste-text")
        area.clear()
        area.send_keys(text)
        self.click("load")

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def move_list(self):
        """[(text, ahead, current)] of the move list's buttons."""
        return [
            tuple(row)
            for row in self.driver.execute_script(
                "return Array.from(document.querySelectorAll('#moves button')).map(b =>"
                " [b.textContent, !!b.parentElement.dataset.ahead, b.hasAttribute('aria-current')])"
            )
        ]

    def graph_points(self):
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#graph [data-ply]'))"
            ".map(c => [Number(c.dataset.ply), c.classList.contains('pending')])"
        )

    def check_against_the_rules(self):
        """The board drawn equals the position the package's rules give for
        the record shown, with its legal moves, last move and flips."""
        start = self.data("start")
        side = 2 if start[64:] == "O" else 1
        game = replay_record(
            self.data("record"), parse_board_string(start[:64], side) if start else None
        )
        ply = int(self.data("ply"))
        position = game.positions[ply]
        assert self.position(position.to_move) == position
        legal = sorted(square_name(m) for m in legal_moves(position))
        assert self.marked("legal") == legal
        if ply:
            last = game.moves[ply - 1]
            before = game.positions[ply - 1]
            turned = sorted(
                square_name((c, r))
                for r in range(8)
                for c in range(8)
                if (c, r) != last and before.at((c, r)) != position.at((c, r))
            )
            assert self.marked("last") == [square_name(last)]
            assert self.marked("flipped") == turned
        return game, position


@pytest.fixture
def board(driver, server):
    return Board(driver, server.url)


def test_a_whole_game_by_clicking_follows_the_rules(board):
    board.settings(human="X", depth=1)
    played = []
    while not board.data("gameOver"):
        board.settle()
        game, position = board.check_against_the_rules()
        assert game.moves[: len(played)] == tuple(played)
        if board.data("gameOver"):
            break
        assert position.to_move == 1
        move = legal_moves(position)[-1]
        played = [*game.moves, move]
        board.click_square(square_name(move))
        before = len(game.moves)
        board.wait_for(lambda before=before: int(board.data("plies")) > before)
    game, position = board.check_against_the_rules()
    assert len(game.moves) >= 40
    status = board.driver.find_element(By.ID, "status").text
    assert status.startswith("Game over.")
    x, o = position.cells.count(1), position.cells.count(2)
    assert (f"X {x}" in status) and (f"O {o}" in status)
    shown = board.driver.find_element(By.ID, "result").text
    assert shown == f"Result: {describe_result(result_of(position))}."


def test_hint_values_are_the_engines_move_values(board, tmp_path):
    position = replay_record("f5d6c3").position
    with Engine(tmp_path / "fresh.bin", autosave=False) as local:
        expected = {square_name(v.move): v.value for v in local.move_values(position, depth=3)}
    board.settings(human="both", depth=3)
    board.paste("f5d6c3")
    board.wait_for(lambda: board.data("record") == "f5d6c3")
    board.click("hint")
    board.wait_for(lambda: any(v is not None for _, _, v in board.squares().values()))
    shown = {name: v for name, (_, _, v) in board.squares().items() if v is not None}
    assert shown == expected
    best = max(expected.values()) if position.to_move == 1 else min(expected.values())
    assert board.marked("best") == sorted(name for name, v in expected.items() if v == best)


def test_undo_redo_keyboard_and_graph_jumps(board):
    board.settings(human="both", depth=1)
    board.play("f5", "d6", "c3")
    board.driver.find_element(By.TAG_NAME, "body").send_keys("d3")  # typed moves
    board.wait_for(lambda: board.data("record") == "f5d6c3d3")
    board.click("undo")
    board.click("undo")
    board.wait_for(lambda: board.data("ply") == "2")
    board.check_against_the_rules()
    board.click("redo")
    board.wait_for(lambda: board.data("ply") == "3")
    board.check_against_the_rules()
    board.wait_for(lambda: not any(pending for _, pending in board.graph_points()))
    assert [ply for ply, _ in board.graph_points()] == list(range(5))
    board.driver.find_element(By.CSS_SELECTOR, '#graph [data-ply="1"]').click()
    board.wait_for(lambda: board.data("ply") == "1")
    board.check_against_the_rules()
    assert board.data("record") == "f5d6c3d3"


def test_pasting_a_record_and_a_board_and_the_graph_points(board):
    board.settings(human="both", depth=1)
    record = "f5d6c3d3c4f4f6f3e6e7d7c5b6"
    board.paste(record)
    board.wait_for(lambda: board.data("record") == record)
    board.check_against_the_rules()
    board.wait_for(lambda: not any(pending for _, pending in board.graph_points()))
    assert [ply for ply, _ in board.graph_points()] == list(range(len(record) // 2 + 1))
    board.paste("-" * 27 + "OX------XO" + "-" * 27 + "O e3")
    board.wait_for(lambda: board.data("record") == "e3")
    game, position = board.check_against_the_rules()
    assert game.positions[0].to_move == 2 and position.to_move == 1


def test_thinking_line_updates_and_stop_cancels(board):
    board.settings(human="both", depth=30)
    board.click("go")
    thinking = board.driver.find_element(By.ID, "thinking")
    depths = set()

    def deeper():
        depth = thinking.get_attribute("data-depth")
        if depth:
            depths.add(int(depth))
        return len(depths) >= 3

    board.wait_for(deeper, seconds=60)
    assert "value" in thinking.text and "best" in thinking.text and "pv" in thinking.text
    board.click("stop")
    board.wait_for(lambda: thinking.get_attribute("data-state") == "idle")
    assert "stopped" in thinking.text
    stopped_at = thinking.text
    time.sleep(0.5)
    assert thinking.text == stopped_at and board.data("thinking") == ""
    assert board.data("plies") == "0", (board.data("record"), sorted(depths))


def test_mid_game_screenshot_shows_the_move_list_and_the_value(board, tmp_path):
    record = "f5d6c3d3c4f4f6f3e6e7"
    board.settings(human="X", depth=2)
    board.paste(record)
    board.wait_for(lambda: board.data("record") == record)
    board.click("hint")
    board.wait_for(lambda: any(v is not None for _, _, v in board.squares().values()))
    board.wait_for(lambda: not any(pending for _, pending in board.graph_points()))
    board.wait_for(lambda: board.text("value-text") != "no value yet")
    # What the picture shows: the moves, the value in words for X (to move), the clocks.
    assert [text for text, _, _ in board.move_list()][-2:] == ["9. X e6", "10. O e7"]
    assert board.text("value-text").startswith("X ") and ":" in board.text("value-text")
    assert board.text("clock").startswith("X ") and "· O " in board.text("clock")
    assert board.text("status").startswith("X to move.")
    path = save_screenshot(board.driver, tmp_path / "web-board.png")
    assert path.read_bytes().startswith(b"\x89PNG")


def save_screenshot(driver, path: Path, element=None) -> Path:
    """The board, its status lines and the graph (or `element`), as the
    README shows them; a copy goes to $FLIPCORE_SCREENSHOTS when it is set."""
    main = element or driver.find_element(By.TAG_NAME, "main")
    main.screenshot(str(path))
    if SCREENSHOTS:
        Path(SCREENSHOTS).mkdir(parents=True, exist_ok=True)
        main.screenshot(str(Path(SCREENSHOTS) / path.name))
    return path


def test_the_move_list_follows_undo_redo_and_takes_clicks(board):
    board.settings(human="both", depth=1)
    board.play("f5", "d6", "c3")
    assert board.move_list() == [
        ("1. X f5", False, False),
        ("2. O d6", False, False),
        ("3. X c3", False, True),
    ]
    board.click("undo")
    board.wait_for(lambda: board.data("ply") == "2")
    assert board.move_list()[1:] == [("2. O d6", False, True), ("3. X c3", True, False)]
    board.driver.find_element(By.CSS_SELECTOR, '#moves button[data-ply="1"]').click()
    board.wait_for(lambda: board.data("ply") == "1")
    board.check_against_the_rules()
    assert [ahead for _, ahead, _ in board.move_list()] == [False, True, True]
    board.click("redo")
    board.wait_for(lambda: board.data("ply") == "2")
    assert [current for _, _, current in board.move_list()] == [False, True, False]


def test_values_are_shown_from_os_side_when_o_is_to_move(board):
    board.settings(human="both", depth=2)
    board.paste("f5d6c3")  # O to move
    board.wait_for(lambda: board.data("record") == "f5d6c3")
    board.click("hint")
    board.wait_for(lambda: any(v is not None for _, _, v in board.squares().values()))
    shown = board.driver.execute_script(
        "return Array.from(document.querySelectorAll('#board [data-value]'))"
        ".map(g => [Number(g.dataset.value), g.querySelector('text').textContent])"
    )
    assert shown and all(text == short_evaluation(Evaluation(v), 2) for v, text in shown)
    board.wait_for(lambda: board.text("value-text").startswith("O "))
    Select(board.driver.find_element(By.ID, "view")).select_by_value("X")
    board.wait_for(lambda: board.text("value-text").startswith("X "))
    again = board.driver.execute_script(
        "return Array.from(document.querySelectorAll('#board [data-value] text')).map(t => t.textContent)"
    )
    assert again == [short_evaluation(Evaluation(v), 1) for v, _ in shown]


def test_a_pass_is_announced_and_listed(board):
    record, ply = game_with_a_pass()
    board.settings(human="both", depth=1)
    board.paste(record)
    board.wait_for(lambda: board.data("record") == record)
    game, position = board.check_against_the_rules()
    passer = "XO"[2 - game.positions[ply - 1].to_move]
    assert f"{passer} has no move and passes" in board.text("status")
    mover = "XO"[position.to_move - 1]
    assert board.text("status").split("passes.")[1].strip().startswith(f"{mover} to move")
    last = board.move_list()[-1][0]
    assert last == f"{ply}. {'XO'[game.positions[ply - 1].to_move - 1]} {square_name(game.moves[-1])}"


def test_flip_turns_the_board_around(board):
    def centre(name):
        box = board.driver.find_element(By.CSS_SELECTOR, f'#board [data-square="{name}"]').rect
        return box["x"] + box["width"] / 2, box["y"] + box["height"] / 2

    board.settings(human="both", depth=1)
    (ax, ay), (hx, hy) = centre("a1"), centre("h8")
    assert ax < hx and ay < hy
    board.click("flip")
    board.wait_for(lambda: centre("a1")[0] > centre("h8")[0])
    assert centre("a1")[1] > centre("h8")[1]
    board.play("f5")  # clicks still reach the square under the pointer
    board.click("flip")


def test_phone_width_has_no_sideways_scrolling(server, tmp_path):
    phone = new_driver(tmp_path / "profile", width=390, height=844)
    try:
        page = Board(phone, server.url)
        widths = phone.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth,"
            " document.querySelector('#board svg').getBoundingClientRect().width]"
        )
        assert widths[0] <= widths[1] and 300 <= widths[2] <= widths[1]
        page.click_square("f5")
        page.wait_for(lambda: int(page.data("plies")) >= 1)
        page.wait_for(lambda: len(page.graph_points()) == 3)
        # The graph's words sit inside its box, and the move list's buttons
        # are big enough for a finger.
        boxes = phone.execute_script(
            "const svg = document.querySelector('#graph svg').getBoundingClientRect();"
            "return [[svg.left, svg.right, svg.top, svg.bottom],"
            " Array.from(document.querySelectorAll('#graph text')).map(t => {"
            "  const b = t.getBoundingClientRect(); return [b.left, b.right, b.top, b.bottom, b.height]; }),"
            " Array.from(document.querySelectorAll('#moves button, #controls button')).map(b =>"
            "  [b.getBoundingClientRect().width, b.getBoundingClientRect().height])]"
        )
        (left, right, top, bottom), labels, buttons = boxes
        assert len(labels) == 3
        for start, end, top_edge, bottom_edge, height in labels:
            assert left <= start and end <= right and top <= top_edge and bottom_edge <= bottom
            assert height >= 9
        assert buttons and all(w >= 24 and h >= 24 for w, h in buttons)
        # A tap anywhere above or below a graph point, not on its small dot, goes to its ply.
        point = phone.find_element(By.CSS_SELECTOR, '#graph [data-ply="1"]')
        graph = phone.find_element(By.CSS_SELECTOR, "#graph svg")
        phone.execute_script("arguments[0].scrollIntoView()", graph)
        box, dot = graph.rect, point.rect
        dx = dot["x"] + dot["width"] / 2 - (box["x"] + box["width"] / 2)
        tap_y = box["y"] + 3  # the top edge of the graph
        assert abs(dot["y"] + dot["height"] / 2 - tap_y) > 20  # well away from the dot
        ActionChains(phone).move_to_element_with_offset(graph, int(dx), int(3 - box["height"] / 2)).click().perform()
        page.wait_for(lambda: page.data("ply") == "1")
        controls = phone.find_element(By.ID, "controls")
        phone.execute_script("arguments[0].scrollIntoView()", controls)
        save_screenshot(phone, tmp_path / "web-phone.png", controls)
    finally:
        phone.quit()


def test_a_worker_killed_mid_hint_comes_back_with_the_hint(driver, tmp_path):
    server = ServerProcess(tmp_path, 0, "--max-seconds", "3")
    try:
        page = Board(driver, server.url)
        page.settings(human="both", depth=14)
        page.paste("f5d6c3d3c4f4f6f3e6e7")
        page.wait_for(lambda: page.data("record") == "f5d6c3d3c4f4f6f3e6e7")
        page.click("hint")
        page.wait_for(lambda: page.data("thinking") == "hint")
        (worker,) = server.children()
        os.kill(worker, signal.SIGKILL)
        notice = page.driver.find_element(By.ID, "notice")
        page.wait_for(lambda: "restarting" in notice.text)
        page.wait_for(lambda: any(v is not None for _, _, v in page.squares().values()))
        page.wait_for(lambda: not notice.is_displayed())
        assert page.connected() and server.children() != [worker]
    finally:
        server.stop()


def test_the_page_reconnects_after_a_server_restart(driver, tmp_path):
    server = ServerProcess(tmp_path)
    try:
        page = Board(driver, server.url)
        page.settings(human="both", depth=1)
        page.play("f5")
        server = server.restart()
        page.wait_for(lambda: page.connected() and page.data("record") == "f5", seconds=30)
        # The settings fields show what the new server was told.
        assert page.driver.find_element(By.ID, "depth").get_attribute("value") == "1"
        assert page.driver.find_element(By.ID, "human").get_attribute("value") == "both"
        page.play("d6")
        page.check_against_the_rules()
    finally:
        server.stop()
