// The time from a module of the system menu taking the focus to its speech starting to play, in
// Debian's Chromium on the demo's menu: the median over 20 focus changes, each waited for. The
// target is under 150 ms on this machine. Needs the browser tests' packages (scripts/setup
// --browser).
//
//   node bench/hosts/home-screen/speech_latency.mjs BUILD_FOLDER
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const build = resolve(process.argv[2] || join(repo, "build/default"));
const { chromium } = createRequire(join(repo, "tests/browser/package.json"))("playwright-core");
const changes = 20;

const folder = mkdtempSync(join(tmpdir(), "vantrell-speech-bench-"));
const server = spawn(join(build, "hosts/home-screen/home-screen"), ["--photo-library", join(folder, "photos.sqlite"),
  "--port", "0", "--menu", join(repo, "demo/modules.json")], {
  env: { ...process.env, LANG: "en_US.UTF-8", LC_ALL: "", LC_MESSAGES: "" },
  stdio: ["ignore", "pipe", "inherit"],
});
const url = await new Promise((done, fail) => {
  let out = "";
  server.stdout.on("data", (chunk) => {
    out += chunk;
    const ready = out.match(/^home-screen: (http:\/\/127\.0\.0\.1:\d+\/)\n/);
    if (ready) done(ready[1]);
  });
  server.on("exit", (code) => fail(new Error("home-screen ended with " + code)));
});

const context = await chromium.launchPersistentContext(join(folder, "profile"), {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
let times = [];
try {
  const page = context.pages()[0] || await context.newPage();
  await page.goto(url);
  await page.keyboard.press("m");
  await page.locator("[data-menu]").waitFor({ state: "visible" });
  await page.waitForSelector('button[data-module="2"]');
  await page.locator("input[data-speech]").check();
  await page.evaluate(() => {
    const audio = document.querySelector("audio[data-speech-audio]");
    window.focusedAt = 0;
    window.latencies = [];
    document.querySelector("[data-modules]").addEventListener("focusin", () => { window.focusedAt = performance.now(); }, true);
    audio.addEventListener("playing", () => window.latencies.push(performance.now() - window.focusedAt));
  });
  for (let change = 0; change < changes; ++change) {
    await page.locator('button[data-module="' + (change % 3) + '"]').focus();
    await page.waitForFunction((count) => window.latencies.length > count, change);
  }
  times = await page.evaluate(() => window.latencies);
} finally {
  await context.close();
  server.kill("SIGTERM");
  await new Promise((done) => server.on("exit", done));
  rmSync(folder, { recursive: true, force: true });
}
const sorted = [...times].sort((a, b) => a - b);
const median = (sorted[(sorted.length - 1) >> 1] + sorted[sorted.length >> 1]) / 2;
console.log("focus to speech playing, " + times.length + " focus changes: median " + median.toFixed(1) + " ms, min " +
  sorted[0].toFixed(1) + " ms, max " + sorted[sorted.length - 1].toFixed(1) + " ms");
