// The home screen as a person uses it, in Debian's Chromium: the row of cards with their photos
// (a memory listed twice among them), Play, the delete alert answered both ways and with the
// keyboard, the language switch, a photo that arrives while the page is open, a hostile title
// shown as text, and the system menu as the screen reader has it: the names, pressed states and
// descriptions of its modules in the page and in Chromium's own accessibility tree, selection,
// play, German, the keys that open and close it, and its speech. Saves a screenshot.
//
//   node tests/browser/home_screen_test.mjs BUILD_FOLDER
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const build = resolve(process.argv[2] || join(repo, "build/default"));
const homeScreen = join(build, "hosts/home-screen/home-screen");
const photoLibrary = join(build, "hosts/photo-library/photo-library");
const menuService = join(build, "hosts/menu-service/menu-service");
const screenshot = join(build, "browser/home-screen.png");
const timeout = 15000;

function findOnPath(names) {
  for (const folder of (process.env.PATH || "").split(":")) {
    for (const name of names) {
      try {
        execFileSync("test", ["-x", join(folder, name)]);
        return join(folder, name);
      } catch (error) { /* not here */ }
    }
  }
  return null;
}

const folder = mkdtempSync(join(tmpdir(), "vantrell-browser-"));
const library = join(folder, "photos.sqlite");

// The demo's library, with a photo that takes a while to arrive and a title that is markup.
const hostileTitle = "<img src=x onerror=\"window.injected=1\">&amp; <b>bold</b>";
const description = JSON.parse(readFileSync(join(repo, "demo/library.json.in"), "utf8")
  .replaceAll("@PHOTOS@", join(repo, "demo/photos")));
description.library.download_delay_ms = "1500";
description.assets.push({ local_identifier: "asset-odd", on_device: true, resource_path: join(repo, "demo/photos/city.png") });
description.memories.push({ local_identifier: "memory-odd", title: hostileTitle, date_text: "<script>window.injected=2</script>", key_asset: "asset-odd" });
// A second entry lists the mountains again: the row shows that memory twice.
description.feed.push(["memory-odd", "memory-mountains"]);
writeFileSync(join(folder, "library.json"), JSON.stringify(description));

// The demo's menu with a person whose name is markup.
const hostileName = "<img src=x onerror=\"window.injected=3\">";
const menuModules = JSON.parse(readFileSync(join(repo, "demo/modules.json"), "utf8")).modules;
menuModules.push({ class: "QorlPeoplePickerPersonModule", user: { firstName: hostileName, lastName: "<b>Mallory</b>" } });
writeFileSync(join(folder, "modules.json"), JSON.stringify({ modules: menuModules }));

// What menu-service --serve itself announces for the modules in a language.
function announcements(modules, lang) {
  const out = execFileSync(menuService, ["--serve"], {
    input: modules.map((module) => JSON.stringify(module)).join("\n") + "\n",
    env: { ...process.env, LANG: lang + ".UTF-8", LC_ALL: "", LC_MESSAGES: "" },
    encoding: "utf8",
  });
  return out.trim().split("\n").map((line) => JSON.parse(line));
}
execFileSync(photoLibrary, ["create", library, join(folder, "library.json")]);

function rejected(memory) {
  const shown = JSON.parse(execFileSync(photoLibrary, ["show", library], { encoding: "utf8" }));
  return shown.memories.find((row) => row.local_identifier === memory).rejected;
}

async function startServer() {
  const server = spawn(homeScreen, ["--photo-library", library, "--defaults", join(folder, "defaults.plist"), "--port", "0",
    "--menu", join(folder, "modules.json")], {
    env: { ...process.env, LANG: "en_US.UTF-8", LC_ALL: "", LC_MESSAGES: "" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  // The hosts' log lines, shown when something failed.
  server.log = "";
  server.stderr.on("data", (chunk) => { server.log += chunk; });
  const url = await new Promise((done, fail) => {
    let out = "";
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const ready = out.match(/^home-screen: (http:\/\/127\.0\.0\.1:\d+\/)\n/);
      if (ready) done(ready[1]);
    });
    server.on("exit", (code) => fail(new Error("home-screen ended with " + code)));
  });
  const ended = new Promise((done) => server.on("exit", (code, signal) => done({ code, signal })));
  return { server, url, ended };
}

const steps = [];
async function step(name, body) {
  process.stdout.write("  " + name + " ... ");
  try {
    await body();
    console.log("ok");
    steps.push([name, true]);
  } catch (error) {
    console.log("FAILED");
    console.log(String(error && error.stack || error).split("\n").map((line) => "    " + line).join("\n"));
    steps.push([name, false]);
  }
}

const executablePath = findOnPath(["chromium", "chromium-browser"]);
if (!executablePath) {
  console.error("home_screen_test: chromium is not on PATH (scripts/setup --browser installs it)");
  process.exit(1);
}

const { server, url, ended } = await startServer();
console.log("home screen at " + url + ", chromium at " + executablePath);
const context = await chromium.launchPersistentContext(join(folder, "profile"), {
  executablePath,
  headless: true,
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
  viewport: { width: 1280, height: 720 },
});
const page = context.pages()[0] || await context.newPage();
const browserDialogs = [];
page.on("dialog", (dialog) => { browserDialogs.push(dialog.message()); dialog.dismiss(); });
const pageErrors = [];
page.on("pageerror", (error) => pageErrors.push(String(error)));
page.setDefaultTimeout(timeout);

const cardIds = () => page.$$eval("[data-item]", (cards) => cards.map((card) => card.dataset.item));
const card = (id) => page.locator('[data-item="' + id + '"]').first();
const cards = (id) => page.locator('[data-item="' + id + '"]');
const menuPanel = page.locator("[data-menu]");
const moduleButton = (index) => page.locator('button[data-module="' + index + '"]');
const focusedPlace = () => page.evaluate(() => {
  const active = document.activeElement;
  const card = active && active.closest("[data-item]");
  return card ? card.dataset.item + " " + active.dataset.action : active && active.getAttribute("data-module") !== null
    ? "module " + active.dataset.module : active ? active.tagName : null;
});

// The modules' nodes in Chromium's own accessibility tree, in the page's order.
let cdp = null;
async function accessibleModules() {
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector: "button[data-module]" });
  const backendIds = [];
  for (const nodeId of nodeIds) backendIds.push((await cdp.send("DOM.describeNode", { nodeId })).node.backendNodeId);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  return backendIds.map((id) => {
    const node = nodes.find((each) => each.backendDOMNodeId === id);
    if (!node) return null;
    const pressed = (node.properties || []).find((property) => property.name === "pressed");
    return {
      role: node.role && node.role.value,
      name: node.name ? node.name.value : "",
      description: node.description ? node.description.value : "",
      pressed: pressed ? String(pressed.value.value) : null,
    };
  });
}

// The menu as the page shows it equals the announcements of the modules in their state: the
// attributes, and what Chromium makes of them.
async function checkMenu(modules, lang) {
  const expected = announcements(modules, lang);
  const shown = await page.$$eval("button[data-module]", (buttons) => buttons.map((button) => ({
    index: button.dataset.module,
    label: button.getAttribute("aria-label"),
    pressed: button.getAttribute("aria-pressed"),
    description: button.getAttribute("aria-description"),
    text: button.textContent,
  })));
  assert.equal(shown.length, modules.length);
  const tree = await accessibleModules();
  expected.forEach((announcement, index) => {
    const person = modules[index].class === "QorlPeoplePickerPersonModule";
    const pressed = person ? String(announcement.traits.includes("selected")) : null;
    const label = announcement.label ? announcement.label : null;
    assert.deepEqual(shown[index], { index: String(index), label, pressed, description: announcement.value, text: shown[index].text },
      "module " + index);
    assert.deepEqual(tree[index], { role: "button", name: label || shown[index].text, description: announcement.value || "", pressed },
      "module " + index + " in the accessibility tree");
  });
}

// The module's words as the page shows them: the person's name, or the title and artist.
function shownText(module) {
  if (module.user) return [module.user.firstName, module.user.lastName].filter((part) => part).join(" ");
  return [module.buttonViewController.titleText, module.buttonViewController.secondaryText].join(" \u2014 ");
}
const alertDialog = page.locator("dialog[data-alert]");

try {
  await page.goto(url);

  await step("the cards come in the feed's order, each with its photo", async () => {
    await page.waitForSelector("[data-item]");
    // The birthday's photo is still downloading: the extension leaves that memory out for now.
    assert.deepEqual(await cardIds(), ["memory-beach", "memory-mountains", "memory-city", "memory-odd", "memory-mountains"]);
    await page.waitForFunction(() => Array.from(document.querySelectorAll("[data-item] img"))
      .every((image) => image.complete && image.naturalWidth > 0));
    assert.equal(await card("memory-beach").locator(".title").textContent(), "SUMMER AT THE SEA");
    assert.equal(await card("memory-beach").locator(".context-title").textContent(), "July 2024");
    assert.equal(await card("memory-beach").locator('button[data-action="play"]').textContent(), "Play");
    assert.equal(await card("memory-beach").locator('button[data-action="display"]').textContent(), "Delete Memory");
    assert.equal(await page.locator("select[data-lang]").inputValue(), "en");
  });

  await step("a photo that finishes downloading appears without a reload", async () => {
    await page.waitForSelector('[data-item="memory-cake"] img', { timeout: 10000 });
    await page.waitForFunction(() => {
      const image = document.querySelector('[data-item="memory-cake"] img');
      return image && image.complete && image.naturalWidth > 0;
    });
    assert.deepEqual(await cardIds(), ["memory-beach", "memory-mountains", "memory-cake", "memory-city", "memory-odd", "memory-mountains"]);
  });

  await step("a memory listed twice is two cards, and the row never grows", async () => {
    assert.equal(await cards("memory-mountains").count(), 2);
    for (const each of await cards("memory-mountains").all()) {
      assert.equal(await each.locator(".title").textContent(), "ALPINE HIKES");
      assert.equal(await each.locator('button[data-action="play"]').getAttribute("aria-label"), "Play, ALPINE HIKES");
    }
    // Two rounds of asking for content later, the same cards.
    await page.waitForTimeout(4500);
    assert.deepEqual(await cardIds(), ["memory-beach", "memory-mountains", "memory-cake", "memory-city", "memory-odd", "memory-mountains"]);
  });

  await step("a hostile title is shown as text", async () => {
    assert.equal(await card("memory-odd").locator(".title").textContent(), hostileTitle.toUpperCase());
    assert.equal(await card("memory-odd").locator(".context-title").textContent(), "<Script>Window.injected=2</Script>");
    assert.equal(await card("memory-odd").locator(".title img, .title b").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
  });

  await step("the screenshot of the menu beside the row", async () => {
    await card("memory-beach").locator('button[data-action="play"]').focus();
    await page.keyboard.press("m");
    await menuPanel.waitFor({ state: "visible" });
    await moduleButton(0).focus();
    await page.waitForTimeout(300);
    mkdirSync(dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot });
    await page.keyboard.press("Escape");
    await menuPanel.waitFor({ state: "hidden" });
  });

  await step("the menu opens with m and its button, closes with Escape, and gives the focus back", async () => {
    await card("memory-city").locator('button[data-action="display"]').focus();
    await page.keyboard.press("m");
    await menuPanel.waitFor({ state: "visible" });
    assert.equal(await focusedPlace(), "module 0");
    assert.equal(await page.locator("button[data-menu-open]").getAttribute("aria-expanded"), "true");
    // The panel is no modal: the row can still be used.
    assert.equal(await menuPanel.evaluate((panel) => panel.matches(":modal") || panel.inert), false);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedPlace(), "module 1");
    await page.keyboard.press("Escape");
    await menuPanel.waitFor({ state: "hidden" });
    assert.equal(await focusedPlace(), "memory-city display");
    // The button opens it and closes it again.
    await page.locator("button[data-menu-open]").click();
    await menuPanel.waitFor({ state: "visible" });
    assert.equal(await focusedPlace(), "module 0");
    await page.locator("button[data-menu-open]").click();
    await menuPanel.waitFor({ state: "hidden" });
    // In a text field, m is a letter.
    await page.evaluate(() => {
      const field = document.createElement("input");
      field.id = "scratch";
      document.querySelector("header").appendChild(field);
      field.focus();
    });
    await page.keyboard.press("m");
    assert.equal(await page.locator("#scratch").inputValue(), "m");
    assert.equal(await menuPanel.isVisible(), false);
    await page.evaluate(() => document.querySelector("#scratch").remove());
  });

  await step("the menu's names, pressed states and descriptions are the bundles' announcements", async () => {
    cdp = await context.newCDPSession(page);
    await cdp.send("DOM.enable");
    await cdp.send("Accessibility.enable");
    await page.keyboard.press("m");
    await menuPanel.waitFor({ state: "visible" });
    await checkMenu(menuModules, "en");
    assert.equal(await moduleButton(2).getAttribute("aria-label"), "Now Playing");
    assert.equal(await moduleButton(2).getAttribute("aria-description"), "Clair de Lune, Debussy");
    assert.equal(await moduleButton(0).getAttribute("aria-pressed"), "true");
    for (let index = 0; index < menuModules.length; ++index) {
      assert.equal(await moduleButton(index).locator(".shown").textContent(), shownText(menuModules[index]));
    }
  });

  await step("a hostile person's name is shown as text", async () => {
    assert.equal(await moduleButton(3).locator(".shown").textContent(), hostileName + " <b>Mallory</b>");
    assert.equal(await moduleButton(3).getAttribute("aria-label"), hostileName + " <b>Mallory</b>");
    assert.equal(await menuPanel.locator("img, b").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
  });

  await step("Enter selects a person, and Play on a card makes it what is playing", async () => {
    await moduleButton(1).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector('button[data-module="1"]').getAttribute("aria-pressed") === "true");
    menuModules.forEach((module, index) => { if (module.class === "QorlPeoplePickerPersonModule") module.selected = index === 1; });
    await checkMenu(menuModules, "en");
    // Enter on the now-playing module selects nobody.
    await moduleButton(2).focus();
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    await checkMenu(menuModules, "en");

    await card("memory-city").locator('button[data-action="play"]').click();
    assert.equal(await page.locator("[data-opened]").textContent(), "com.obrix.Vantrell://top-shelf__memory-city__1");
    const title = await card("memory-city").locator(".title").textContent();
    const context = await card("memory-city").locator(".context-title").textContent();
    await page.waitForFunction((value) => document.querySelector('button[data-module="2"]').getAttribute("aria-description") === value,
      title + ", " + context);
    menuModules[2].buttonViewController = { titleText: title, secondaryText: context };
    await checkMenu(menuModules, "en");
    assert.equal(await moduleButton(2).locator(".shown").textContent(), title + " \u2014 " + context);
  });

  await step("with Speak on, the focused module is spoken, and a newer focus cuts the older", async () => {
    await page.locator("input[data-speech]").check();
    await page.evaluate(() => {
      const audio = document.querySelector("audio[data-speech-audio]");
      window.speechLog = [];
      for (const type of ["playing", "pause", "emptied", "ended", "error"]) {
        audio.addEventListener(type, () => window.speechLog.push(type + " " + new URL(audio.currentSrc || "x:", location).search));
      }
    });
    const spoken = page.waitForResponse((response) => response.url().includes("/api/speech?index=0&lang=en"));
    await moduleButton(0).focus();
    const answer = await spoken;
    assert.equal(answer.status(), 200);
    assert.equal(answer.headers()["content-type"], "audio/wav");
    await page.waitForFunction(() => window.speechLog.includes("playing ?index=0&lang=en"));
    // "Ada Byron" takes more than a second to say: the next focus comes while it plays.
    await moduleButton(2).focus();
    await page.waitForFunction(() => window.speechLog.includes("playing ?index=2&lang=en"));
    const log = await page.evaluate(() => window.speechLog);
    // Stopped (paused, or emptied by the new source) between its start and the next one's.
    const started = log.indexOf("playing ?index=0&lang=en");
    const cut = log.findIndex((entry, at) => at > started && /^(pause|emptied) \?index=0&lang=en$/.test(entry));
    assert.ok(cut > started && cut < log.indexOf("playing ?index=2&lang=en"), log.join(", "));
    assert.equal(log.includes("ended ?index=0&lang=en"), false, log.join(", "));
    assert.equal(await page.evaluate(() => new URL(document.querySelector("audio[data-speech-audio]").currentSrc).search), "?index=2&lang=en");
    // Speak off: the focus says nothing.
    await page.locator("input[data-speech]").uncheck();
    await moduleButton(1).focus();
    await page.waitForTimeout(300);
    assert.equal((await page.evaluate(() => window.speechLog)).some((entry) => entry.endsWith("index=1")), false);
    await page.keyboard.press("Escape");
    await menuPanel.waitFor({ state: "hidden" });
  });

  await step("Play writes the URL it would open", async () => {
    await card("memory-mountains").locator('button[data-action="play"]').click();
    assert.equal(await page.locator("[data-opened]").textContent(), "com.obrix.Vantrell://top-shelf__memory-mountains__1");
    // It is what the menu's now-playing module shows from now on.
    menuModules[2].buttonViewController = { titleText: "ALPINE HIKES", secondaryText: "August 2024" };
    await page.waitForFunction(() => {
      const button = document.querySelector('button[data-module="2"]');
      return button && button.getAttribute("aria-description") === "ALPINE HIKES, August 2024";
    });
  });

  await step("the alert's Cancel keeps the memory", async () => {
    await card("memory-beach").locator('button[data-action="display"]').click();
    await alertDialog.waitFor({ state: "visible" });
    assert.equal(await alertDialog.evaluate((dialog) => dialog.open && dialog.matches(":modal")), true);
    assert.equal(await alertDialog.locator("[data-alert-header]").textContent(), "Delete This Memory?");
    assert.equal(await alertDialog.locator("[data-alert-message]").textContent(),
      "The memory will no longer be suggested. Its photos stay in your library.");
    assert.equal(await alertDialog.locator('[data-response="default"]').textContent(), "Delete");
    assert.equal(await alertDialog.locator('[data-response="alternate"]').textContent(), "Cancel");
    assert.equal(await alertDialog.locator('[data-response="other"]').isVisible(), false);
    await alertDialog.locator('[data-response="alternate"]').click();
    await alertDialog.waitFor({ state: "hidden" });
    assert.equal(await card("memory-beach").count(), 1);
    assert.equal(rejected("memory-beach"), false);
  });

  await step("the alert's Delete takes the card off the row, for good", async () => {
    await card("memory-beach").locator('button[data-action="display"]').click();
    await alertDialog.locator('[data-response="default"]').click();
    await alertDialog.waitFor({ state: "hidden" });
    await card("memory-beach").waitFor({ state: "detached" });
    assert.equal(rejected("memory-beach"), true);
    // Two rounds of asking for content later, it is still gone.
    await page.waitForTimeout(4500);
    assert.deepEqual(await cardIds(), ["memory-mountains", "memory-cake", "memory-city", "memory-odd", "memory-mountains"]);
  });

  await step("the keyboard: arrows along the row, Enter presses, Escape cancels", async () => {
    await card("memory-mountains").locator('button[data-action="play"]').focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.closest("[data-item]").dataset.item), "memory-cake");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.action), "display");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.closest("[data-item]").dataset.item), "memory-city");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Enter");
    await alertDialog.waitFor({ state: "visible" });
    await page.keyboard.press("Escape");
    await alertDialog.waitFor({ state: "hidden" });
    assert.equal(await card("memory-cake").count(), 1);
    assert.equal(rejected("memory-cake"), false);
    // Again, and this time the default button, reached with the arrow keys.
    await page.keyboard.press("Enter");
    await alertDialog.waitFor({ state: "visible" });
    await page.keyboard.press("ArrowUp");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.response), "default");
    await page.keyboard.press("Enter");
    await card("memory-cake").waitFor({ state: "detached" });
    assert.equal(rejected("memory-cake"), true);
    // The focus stays on the row, on the card that took its place.
    assert.equal(await page.evaluate(() => document.activeElement.closest("[data-item]").dataset.item), "memory-city");
  });

  await step("the language switch: German texts and a German alert", async () => {
    await page.locator("select[data-lang]").selectOption("de");
    await page.waitForFunction(() => {
      const button = document.querySelector('[data-item="memory-city"] button[data-action="play"]');
      return button && button.textContent === "Abspielen";
    });
    assert.equal(await card("memory-city").locator('button[data-action="display"]').textContent(), "Rückblick löschen");
    await card("memory-city").locator('button[data-action="display"]').click();
    await alertDialog.waitFor({ state: "visible" });
    assert.equal(await alertDialog.locator("[data-alert-header]").textContent(), "Diesen Rückblick löschen?");
    assert.equal(await alertDialog.locator('[data-response="default"]').textContent(), "Löschen");
    assert.equal(await alertDialog.locator('[data-response="alternate"]').textContent(), "Abbrechen");
    await page.keyboard.press("Escape");
    await alertDialog.waitFor({ state: "hidden" });
    assert.equal(rejected("memory-city"), false);
    assert.deepEqual(await cardIds(), ["memory-mountains", "memory-city", "memory-odd", "memory-mountains"]);
    // No card of the English answers is left.
    assert.deepEqual(await page.$$eval('button[data-action="play"]', (buttons) => buttons.map((button) => button.textContent)),
      ["Abspielen", "Abspielen", "Abspielen", "Abspielen"]);
  });

  await step("in German the menu says what the bundles say in German", async () => {
    await page.keyboard.press("m");
    await menuPanel.waitFor({ state: "visible" });
    await page.waitForFunction(() => document.querySelector('button[data-module="2"]').getAttribute("aria-label") === "Aktuelle Wiedergabe");
    await checkMenu(menuModules, "de");
    await page.keyboard.press("Escape");
    await menuPanel.waitFor({ state: "hidden" });
  });

  await step("no script ran from the data, and the page had no errors", async () => {
    assert.deepEqual(browserDialogs, []);
    assert.deepEqual(pageErrors, []);
  });
} finally {
  await context.close();
  server.kill("SIGTERM");
  const end = await ended;
  rmSync(folder, { recursive: true, force: true });
  const clean = end.code === 0;
  console.log("home-screen ended " + (clean ? "cleanly" : "with " + JSON.stringify(end)));
  if (!clean) steps.push(["home-screen ends cleanly", false]);
}

const failed = steps.filter(([, ok]) => !ok).length;
if (failed) console.log("the server's standard error:\n" + server.log);
console.log(steps.length - failed + " of " + steps.length + " steps passed; screenshot: " + screenshot);
process.exit(failed === 0 ? 0 : 1);
