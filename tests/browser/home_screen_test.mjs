// The home screen as a person uses it, in Debian's Chromium: the row of cards with their photos,
// Play, the delete alert answered both ways and with the keyboard, the language switch, a photo
// that arrives while the page is open, and a hostile title shown as text. Saves a screenshot.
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
description.feed.push(["memory-odd"]);
writeFileSync(join(folder, "library.json"), JSON.stringify(description));
execFileSync(photoLibrary, ["create", library, join(folder, "library.json")]);

function rejected(memory) {
  const shown = JSON.parse(execFileSync(photoLibrary, ["show", library], { encoding: "utf8" }));
  return shown.memories.find((row) => row.local_identifier === memory).rejected;
}

async function startServer() {
  const server = spawn(homeScreen, ["--photo-library", library, "--defaults", join(folder, "defaults.plist"), "--port", "0"], {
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
const card = (id) => page.locator('[data-item="' + id + '"]');
const alertDialog = page.locator("dialog[data-alert]");

try {
  await page.goto(url);

  await step("the cards come in the feed's order, each with its photo", async () => {
    await page.waitForSelector("[data-item]");
    // The birthday's photo is still downloading: the extension leaves that memory out for now.
    assert.deepEqual(await cardIds(), ["memory-beach", "memory-mountains", "memory-city", "memory-odd"]);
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
    assert.deepEqual(await cardIds(), ["memory-beach", "memory-mountains", "memory-cake", "memory-city", "memory-odd"]);
  });

  await step("a hostile title is shown as text", async () => {
    assert.equal(await card("memory-odd").locator(".title").textContent(), hostileTitle.toUpperCase());
    assert.equal(await card("memory-odd").locator(".context-title").textContent(), "<Script>Window.injected=2</Script>");
    assert.equal(await card("memory-odd").locator(".title img, .title b").count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
  });

  await step("the screenshot of the row", async () => {
    await card("memory-beach").locator('button[data-action="play"]').focus();
    await page.waitForTimeout(300);
    mkdirSync(dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot });
  });

  await step("Play writes the URL it would open", async () => {
    await card("memory-mountains").locator('button[data-action="play"]').click();
    assert.equal(await page.locator("[data-opened]").textContent(), "com.obrix.Vantrell://top-shelf__memory-mountains__1");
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
    assert.deepEqual(await cardIds(), ["memory-mountains", "memory-cake", "memory-city", "memory-odd"]);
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
    assert.deepEqual(await cardIds(), ["memory-mountains", "memory-city", "memory-odd"]);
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
