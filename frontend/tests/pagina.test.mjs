// The page's own scripts (density and boot guard of index.html) in headless Chromium. The page
// is served from frontend/ under a test origin; timers run on Playwright's fake clock.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const RAIZ = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const ORIGEM = "http://qz.test";
const CHROMIUM = process.env.QZ_CHROMIUM || "/usr/bin/chromium";
const TITULO = "Não foi possível abrir o QZ Control";
const DICAS = {
  huawei:
    "O navegador interno deste aparelho é antigo demais para o QZ Control. Em <b>Configurações › Sistema e atualizações</b>, instale as atualizações do sistema, reinicie o aparelho e abra o app de novo. Se não houver atualização, use o QZ Control no computador ou em outro aparelho.",
  android:
    "O navegador interno deste aparelho (<b>Android System WebView</b>) está desatualizado. Atualize-o pela loja de aplicativos do aparelho, atualize o sistema em <b>Configurações</b>, reinicie e abra o app de novo. Se o aparelho não tem loja de aplicativos ou não recebe mais atualizações, use o QZ Control no computador ou em outro aparelho.",
  outro:
    "O navegador interno deste aparelho não conseguiu abrir o app. Atualize o sistema, reinicie o aparelho e abra o QZ Control de novo.",
};
const DESKTOP = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.1 Safari/537.36";

let navegador;
before(async () => {
  navegador = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
});
after(async () => {
  await navegador?.close();
});

// A page on the test origin. `principal` replaces the main bundle; `html` edits the page.
async function abrir({ userAgent = DESKTOP, principal, html, contexto = {}, antes, politica } = {}) {
  const ctx = await navegador.newContext({ userAgent, ...contexto });
  await ctx.route(`${ORIGEM}/**`, async (rota) => {
    const url = new URL(rota.request().url());
    let caminho = url.pathname === "/" ? "/index.html" : url.pathname;
    if (caminho === "/assets/index.js" && principal !== undefined) {
      return rota.fulfill({ contentType: "text/javascript", body: principal });
    }
    try {
      let corpo = await readFile(path.join(RAIZ, caminho));
      if (caminho === "/index.html" && html) corpo = html(corpo.toString("utf8"));
      const tipo = caminho.endsWith(".html") ? "text/html" : caminho.endsWith(".css") ? "text/css" : "text/javascript";
      const headers = politica && tipo === "text/html" ? { "content-security-policy": politica } : {};
      return rota.fulfill({ contentType: tipo, body: corpo, headers });
    } catch {
      return rota.fulfill({ status: 404, body: "" });
    }
  });
  const pagina = await ctx.newPage();
  if (antes) await antes(pagina);
  await pagina.goto(`${ORIGEM}/index.html`);
  return { ctx, pagina };
}

const viewport = (p) => p.evaluate(() => document.querySelector('meta[name="viewport"]').getAttribute("content"));
const registro = (p) => p.evaluate(() => JSON.parse(localStorage.getItem("qz_boot_fail_v1")));
const aviso = (p) => p.evaluate(() => document.getElementById("root").innerText);
const ORIGINAL = "width=device-width, initial-scale=1.0, user-scalable=no, viewport-fit=cover";

describe("density script", () => {
  test("pins the viewport when the pixel ratio exceeds the factory density", async () => {
    const { ctx, pagina } = await abrir({
      userAgent: `${DESKTOP} QZDensity/2`,
      contexto: { deviceScaleFactor: 3, viewport: { width: 400, height: 800 }, screen: { width: 400, height: 800 } },
    });
    assert.equal(await viewport(pagina), "width=600, initial-scale=0.6667, minimum-scale=0.6667, maximum-scale=0.6667, user-scalable=no, viewport-fit=cover");
    assert.deepEqual(await pagina.evaluate(() => window.__qzUiScale), { densidade: 2, razao: 3, largura: 600 });

    // Again 150 ms after an orientation change, only when the width changed.
    await pagina.evaluate(() => document.querySelector('meta[name="viewport"]').setAttribute("content", "marca"));
    await pagina.evaluate(() => window.dispatchEvent(new Event("orientationchange")));
    await pagina.waitForTimeout(300);
    assert.equal(await viewport(pagina), "marca");
    const cdp = await ctx.newCDPSession(pagina);
    await cdp.send("Emulation.setDeviceMetricsOverride", {
      width: 800, height: 400, deviceScaleFactor: 3, mobile: false, screenWidth: 800, screenHeight: 400,
    });
    await pagina.evaluate(() => window.dispatchEvent(new Event("orientationchange")));
    await pagina.waitForFunction(() => document.querySelector('meta[name="viewport"]').getAttribute("content") !== "marca");
    assert.match(await viewport(pagina), /^width=1200, initial-scale=0.6667,/);
    await ctx.close();
  });

  for (const [nome, ua, razao] of [
    ["without QZDensity/ in the user agent", DESKTOP, 3],
    ["when the ratio is within 0.01 of the density", `${DESKTOP} QZDensity/2.995`, 3],
    ["when the ratio is below the density", `${DESKTOP} QZDensity/2.5`, 2],
    ["when the density is not a number", `${DESKTOP} QZDensity/x`, 3],
  ]) {
    test(`does nothing ${nome}`, async () => {
      const { ctx, pagina } = await abrir({ userAgent: ua, contexto: { deviceScaleFactor: razao } });
      assert.equal(await viewport(pagina), ORIGINAL);
      assert.equal(await pagina.evaluate(() => window.__qzUiScale), undefined);
      await ctx.close();
    });
  }
});

describe("boot guard", () => {
  // A main bundle that fails before mounting anything.
  const QUEBRADO = `throw new Error("x".repeat(400));`;
  const relogio = (p) => p.clock.install({ time: new Date("2024-05-01T12:00:00Z") });

  test("shows the notice 3 s after a script error and records the first failure", async () => {
    const { ctx, pagina } = await abrir({
      principal: QUEBRADO,
      html: (h) => h.replace('src="/assets/index.js"', 'src="/assets/index.js?v=7#f"'),
      antes: relogio,
    });
    // The fake clock also moves with real time while the page loads: checks keep a margin.
    await pagina.clock.runFor(2000);
    assert.equal(await aviso(pagina), "");
    await pagina.clock.runFor(1100);
    const texto = await aviso(pagina);
    assert.ok(texto.startsWith(TITULO), texto);
    const r = await registro(pagina);
    assert.equal(r.m.length, 300);
    assert.ok(r.m.startsWith("Uncaught Error: xxx"), r.m);
    assert.equal(r.f, `${ORIGEM}/assets/index.js`);
    assert.equal(r.l, 1);
    assert.ok(r.c > 0);
    assert.ok(r.s.length > 0 && r.s.length <= 1500);
    const inicio = Date.parse("2024-05-01T12:00:00Z");
    assert.ok(r.t >= inicio + 3000 && r.t < inicio + 30000, String(r.t));
    assert.equal(r.n, 1);
    assert.equal(r.w, "120");
    const id = await pagina.evaluate(() => window.__qzBootLoadId);
    assert.match(id, /^\d+-\d{1,9}$/);
    assert.equal(r.k, id);
    assert.deepEqual(Object.keys(r), ["m", "f", "l", "c", "s", "t", "n", "w", "k"]);

    // A second failed start keeps the first failure and counts.
    await pagina.clock.runFor(60000);
    await pagina.reload();
    await pagina.clock.runFor(3100);
    const r2 = await registro(pagina);
    assert.equal(r2.n, 2);
    assert.equal(r2.m, r.m);
    assert.equal(r2.t, r.t);
    assert.notEqual(r2.k, r.k);
    assert.equal(r2.k, await pagina.evaluate(() => window.__qzBootLoadId));
    await ctx.close();
  });

  for (const [nome, ua, dica] of [
    ["HUAWEI", "Mozilla/5.0 (Linux; Android 10; HUAWEI P30) Chrome/88.0 Mobile", DICAS.huawei],
    ["harmonyos in lower case", "Mozilla/5.0 (Linux; harmonyos 2) Chrome/99.0", DICAS.huawei],
    ["HONOR", "Mozilla/5.0 (Linux; Android 11; HONOR 50)", DICAS.huawei],
    ["Android", "Mozilla/5.0 (Linux; Android 9; Pixel 3) Chrome/70.0 Mobile", DICAS.android],
    ["other", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", DICAS.outro],
  ]) {
    test(`hint for ${nome}`, async () => {
      const { ctx, pagina } = await abrir({ userAgent: ua, principal: QUEBRADO, antes: relogio });
      await pagina.clock.runFor(3100);
      const html = await pagina.evaluate(() => document.querySelector("#root p").innerHTML);
      assert.equal(html.replaceAll("&nbsp;", " "), dica);
      const r = await registro(pagina);
      assert.equal(r.w, /Chrome\/(\d+)/.exec(ua)?.[1] ?? "");
      await ctx.close();
    });
  }

  test("a mounted application is not counted, and a filled root gets no notice", async () => {
    let { ctx, pagina } = await abrir({
      principal: `window.__qzBootMounted = true; throw new Error("depois");`,
      antes: relogio,
    });
    await pagina.clock.runFor(3100);
    assert.ok((await aviso(pagina)).startsWith(TITULO));
    assert.equal(await registro(pagina), null);
    await ctx.close();

    ({ ctx, pagina } = await abrir({
      principal: `document.getElementById("root").textContent = "montou"; setTimeout(() => { throw new Error("tarde"); }, 10);`,
      antes: relogio,
    }));
    await pagina.clock.runFor(20000);
    assert.equal(await aviso(pagina), "montou");
    assert.equal(await registro(pagina), null);
    await ctx.close();
  });

  test("without CSS aspect-ratio an empty root gets the notice after 15 s", async () => {
    const { ctx, pagina } = await abrir({
      principal: "",
      antes: async (p) => {
        await relogio(p);
        await p.addInitScript(() => {
          const original = CSS.supports.bind(CSS);
          CSS.supports = (a, b) => (String(a).includes("aspect-ratio") ? false : original(a, b));
        });
      },
    });
    await pagina.clock.runFor(13000);
    assert.equal(await aviso(pagina), "");
    await pagina.clock.runFor(2100);
    assert.ok((await aviso(pagina)).startsWith(TITULO));
    const r = await registro(pagina);
    assert.equal(r.m, "nada montou em 15 s (WebView antigo, sem aspect-ratio)");
    assert.deepEqual([r.f, r.l, r.c, r.s, r.n], ["", 0, 0, "", 1]);
    await ctx.close();
  });

  test("with aspect-ratio and nothing mounted, no notice without an error", async () => {
    const { ctx, pagina } = await abrir({ principal: "", antes: relogio });
    await pagina.clock.runFor(30000);
    assert.equal(await aviso(pagina), "");
    assert.equal(await registro(pagina), null);
    await ctx.close();
  });
});

// The policy the program serves its pages with (QZ_POLITICA_DE_CONTEUDO prints it).
describe("content-security policy", () => {
  const programa = process.env.QZ_POLITICA_DE_CONTEUDO;
  const politica = () => execFileSync(programa, { encoding: "utf8" }).trim();
  const token = (texto) => `'sha256-${Buffer.from(execFileSync("sha256sum", { input: texto, encoding: "utf8" }).slice(0, 64), "hex").toString("base64")}'`;

  test("names every embedded script by its sha256sum, and nothing else", { skip: !programa }, async () => {
    const scripts = politica().match(/script-src ([^;]*)/)[1].split(" ");
    const pagina = await readFile(path.join(RAIZ, "index.html"), "utf8");
    const embutidos = [...pagina.matchAll(/<script(?![^>]* src=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    assert.equal(embutidos.length, 2);
    const arquivos = ["assets/index.js", "assets/bibliotecas.js", "mesa/worklet-da-mesa.js"];
    const esperados = [...arquivos.map((a) => readFileSync(path.join(RAIZ, a))), ...embutidos].map(token);
    assert.deepEqual(scripts.filter((s) => s.startsWith("'sha256-")).sort(), [...new Set(esperados)].sort());
    assert.ok(scripts.every((s) => s.length === 53 || ["'self'", "'wasm-unsafe-eval'"].includes(s)), scripts.join(" "));
    assert.ok(!scripts.includes("'unsafe-inline'") && !scripts.includes("'unsafe-eval'"));
  });

  test("the page's own scripts run under it and a script not in the table is refused", { skip: !programa }, async () => {
    const { ctx, pagina } = await abrir({
      politica: politica(),
      antes: (p) => p.addInitScript(() => {
        window.__recusas = [];
        document.addEventListener("securitypolicyviolation", (e) => window.__recusas.push(e.violatedDirective));
      }),
      html: (h) => h.replace("</body>", '<script>window.__intruso = 1;</script><script src="https://outro.test/x.js"></script></body>'),
    });
    await pagina.waitForFunction(() => window.__recusas.length >= 2);
    assert.match(await pagina.evaluate(() => window.__qzBootLoadId), /^\d+-\d{1,9}$/);  // the boot guard ran
    assert.equal(await pagina.evaluate(() => window.__intruso), undefined);
    assert.deepEqual(await pagina.evaluate(() => window.__recusas.sort()), ["script-src-elem", "script-src-elem"]);
    await ctx.close();
  });
});
