// The demo's audio worklet (/mesa/worklet-da-mesa.js) with the mixer module the build makes, in
// headless Chromium on OfflineAudioContexts. The worklet's output is compared with the same
// mixer rendered natively (QZ_MESA_REFERENCIA).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import http from "node:http";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const RAIZ = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const GERADO = process.env.QZ_FRONTEND_GERADO;
const REFERENCIA = process.env.QZ_MESA_REFERENCIA;
const CHROMIUM = process.env.QZ_CHROMIUM || "/usr/bin/chromium";
const TAXA = 48000;
const FADE = 480; // 10 ms at 48 kHz
const CENTRO = Math.cos(Math.PI / 4);

// Loaded into the worklet's scope before the worklet: registers beside the processor a subclass
// that answers a message carrying "eco" once every earlier message has been handled, so that a
// test can post while the rendering is suspended and resume only after the worklet saw it.
const ECO = `
const registrar = registerProcessor;
globalThis.registerProcessor = (nome, Classe) => {
  registrar(nome, Classe);
  registrar(nome + "-com-eco", class extends Classe {
    receber(m) {
      const adiada = this.carregando && m?.tipo !== "wasm";  // comes back once the module is in
      super.receber(m);
      if (!adiada && m && m.eco !== undefined) this.port.postMessage({ tipo: "eco", eco: m.eco });
    }
  });
};`;

let navegador, pagina, temporaria, servidor;
before(async () => {
  assert.ok(GERADO && REFERENCIA, "QZ_FRONTEND_GERADO and QZ_MESA_REFERENCIA must be set");
  temporaria = await mkdtemp(path.join(os.tmpdir(), "qz-mesa-"));
  navegador = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
  // A real server on the loopback address, a secure origin (audio worklets exist only there);
  // worklet scripts do not pass through Playwright's routes.
  servidor = http.createServer(async (pedido, resposta) => {
    const caminho = new URL(pedido.url, "http://x").pathname;
    if (caminho === "/eco.js") {
      resposta.writeHead(200, { "content-type": "text/javascript" });
      return resposta.end(ECO);
    }
    if (caminho === "/") {
      resposta.writeHead(200, { "content-type": "text/html" });
      return resposta.end("<!doctype html><title>mesa</title>");
    }
    const wasm = caminho.endsWith(".wasm");
    try {
      const corpo = await readFile(path.join(wasm ? GERADO : RAIZ, path.normalize(caminho)));
      resposta.writeHead(200, { "content-type": wasm ? "application/wasm" : "text/javascript" });
      resposta.end(corpo);
    } catch {
      resposta.writeHead(404);
      resposta.end();
    }
  });
  await new Promise((r) => servidor.listen(0, "127.0.0.1", r));
  const ctx = await navegador.newContext();
  pagina = await ctx.newPage();
  await pagina.goto(`http://127.0.0.1:${servidor.address().port}/`);
  // The page side of every test: a context, the worklet, and a script of messages; some are
  // posted while the rendering is suspended at a given time.
  await pagina.evaluate(() => {
    window.tocar = async ({ taxa = 48000, quadros, bytes, antes = [], em = [], paineis = Math.floor(quadros / 128 / 18) }) => {
      const ctx = new OfflineAudioContext(2, quadros, taxa);
      await ctx.audioWorklet.addModule("/eco.js");
      await ctx.audioWorklet.addModule("/mesa/worklet-da-mesa.js");
      const no = new AudioWorkletNode(ctx, "qz-mesa-do-demo-com-eco", { numberOfInputs: 0, outputChannelCount: [2] });
      no.connect(ctx.destination);
      const recebidas = [];
      const ecos = new Map();
      let avisar;
      const primeira = new Promise((r) => (avisar = r));
      no.port.onmessage = (e) => {
        if (e.data.tipo === "eco") return ecos.get(e.data.eco)();
        recebidas.push(e.data);
        if (e.data.tipo !== "painel") avisar(e.data);
      };
      const wasm = bytes ? new Uint8Array(bytes).buffer : await (await fetch("/mesa/qz-mesa.wasm")).arrayBuffer();
      const f32 = (m) => (m.faixas ? { ...m, faixas: m.faixas.map((f) => (f ? Float32Array.from(f) : null)) } : m);
      no.port.postMessage({ tipo: "wasm", bytes: wasm });
      const vistas = new Promise((r) => ecos.set("antes", r));
      for (const m of antes) no.port.postMessage(f32(m));
      no.port.postMessage({ tipo: "eco", eco: "antes" });
      const resposta = await primeira;
      if (resposta.tipo === "pronto") await vistas;
      em.forEach(({ t, mensagens }, i) => {
        ctx.suspend(t).then(async () => {
          const visto = new Promise((r) => ecos.set(i, r));
          for (const m of mensagens) no.port.postMessage(f32(m));
          no.port.postMessage({ tipo: "eco", eco: i });
          // A processor that has ended may answer nothing.
          await Promise.race([visto, new Promise((r) => setTimeout(r, 3000))]);
          ctx.resume();
        });
      });
      const audio = await ctx.startRendering();
      // The panels the rendering sent reach the page after it: wait for their count.
      const limite = Date.now() + 20000;
      while (recebidas.filter((m) => m.tipo === "painel").length < paineis && Date.now() < limite)
        await new Promise((r) => setTimeout(r, 20));
      return {
        resposta,
        paineis: recebidas.filter((m) => m.tipo === "painel"),
        esquerda: Array.from(audio.getChannelData(0)),
        direita: Array.from(audio.getChannelData(1)),
      };
    };
  });
});
after(async () => {
  await navegador?.close();
  servidor?.close();
  if (temporaria) await rm(temporaria, { recursive: true, force: true });
});

// A parameter vector for `canais` channels at unity; `mudar` edits channel fields by offset.
function vetor(canais, mudar = {}) {
  const v = [0, 0];
  for (let c = 0; c < canais; c++) {
    const r = [0, 0, 0, 0, 0, 0, 1000, 0, 1, 0, 0, 1, 10, 100, 0, 0];
    for (const [campo, valor] of Object.entries(mudar[c] ?? {})) r[Number(campo)] = valor;
    v.push(...r);
  }
  return v;
}
const blocos = (geracao, faixas, tamanho, de = 0, ate = faixas[0].length, fim = true) => {
  const b = [];
  for (let i = de; i < ate; i += tamanho) {
    const n = Math.min(tamanho, ate - i);
    b.push({ tipo: "bloco", geracao, inicio: i, n, fim: fim && i + n >= ate, faixas: faixas.map((f) => f.slice(i, i + n)) });
  }
  return b;
};
const constante = (n, v) => new Array(n).fill(v);

describe("demo worklet", () => {
  test("answers pronto with the context's rate, and erro for bytes that are no module", async () => {
    const r = await pagina.evaluate(() => tocar({ taxa: 44100, quadros: 128 }));
    assert.deepEqual(r.resposta, { tipo: "pronto", taxa: 44100 });
    const e = await pagina.evaluate(() => tocar({ quadros: 128, bytes: [0, 97, 115, 109, 9, 9] }));
    assert.equal(e.resposta.tipo, "erro");
    assert.ok(e.resposta.texto.length > 0);
  });

  test("renders a two-track mix fed in blocks as the native mixer does, with its panel", async () => {
    const quadros = 24000;
    let semente = 12345;
    const ruido = () => ((semente = (semente * 1103515245 + 12345) % 2147483648) / 2147483648 - 0.5) * 0.6;
    const faixas = [
      Array.from({ length: quadros }, (_, i) => 0.7 * Math.sin((2 * Math.PI * 440 * i) / TAXA)),
      Array.from({ length: quadros }, ruido),
    ];
    // Track 0: EQ, compressor, left of centre; track 1: high-pass, trim, fader, right.
    const v = vetor(2, {
      0: { 1: -0.4, 5: 4, 6: 2500, 7: -6, 8: 2, 9: 3, 10: -18, 11: 4, 12: 2, 13: 80, 14: 3 },
      1: { 0: -3, 1: 0.6, 4: 150, 15: -2 },
    });
    v[0] = -1.5;
    const r = await pagina.evaluate((a) => tocar(a), {
      quadros,
      antes: [
        { tipo: "preparar", canais: 2, posicao: 0, geracao: 1 },
        { tipo: "parametros", v },
        ...blocos(1, faixas, 4800),
        { tipo: "tocar", sim: true },
      ],
    });
    assert.deepEqual(r.resposta, { tipo: "pronto", taxa: TAXA });

    const f32 = (a) => Buffer.from(Float32Array.from(a).buffer);
    const p = path.join(temporaria, "p.f32"), e = path.join(temporaria, "e.f32"), s = path.join(temporaria, "s.f32");
    await writeFile(p, f32(v));
    await writeFile(e, f32([...faixas[0], ...faixas[1]]));
    execFileSync(REFERENCIA, ["2", String(TAXA), String(quadros), p, e, s]);
    const b = await readFile(s);
    const nativo = new Float32Array(b.buffer, b.byteOffset, b.length / 4);
    let maior = 0, energia = 0;
    for (let i = 0; i < quadros; i++) {
      maior = Math.max(maior, Math.abs(r.esquerda[i] - nativo[i]), Math.abs(r.direita[i] - nativo[quadros + i]));
      energia += r.esquerda[i] ** 2;
    }
    assert.ok(energia > 100, `the mix is nearly silent (${energia})`);
    assert.ok(maior <= 1e-5, `the worklet and the native mixer differ by ${maior}`);

    // A panel every 18 quanta: the position, the meters (2 channels + master pair) and the
    // dynamics (input, output, reduction per channel), each the highest since the last one.
    assert.equal(r.paineis.length, Math.floor(quadros / 128 / 18));
    r.paineis.forEach((m, i) => {
      assert.equal(m.posicao, (i + 1) * 18 * 128);
      assert.equal(m.tocados, m.posicao);
      assert.equal(m.geracao, 1);
      assert.equal(m.acabou, false);
      assert.equal(m.medidores.length, 4);
      assert.equal(m.dinamica.length, 6);
    });
    const ultimo = r.paineis.at(-1);
    assert.ok(Math.abs(ultimo.dinamica[0] - 0.7) < 1e-3, String(ultimo.dinamica));
    assert.ok(ultimo.dinamica[2] > 1, `no gain reduction: ${ultimo.dinamica}`);
    assert.equal(ultimo.dinamica[5], 0);
    const fimP = r.paineis.length * 18 * 128;
    const pico = (a) => Math.max(...a.slice(fimP - 18 * 128, fimP).map(Math.abs));
    assert.ok(Math.abs(ultimo.medidores[2] - pico(r.esquerda)) < 1e-6, `${ultimo.medidores} vs ${pico(r.esquerda)}`);
    assert.ok(Math.abs(ultimo.medidores[3] - pico(r.direita)) < 1e-6);
    assert.ok(ultimo.medidores[0] > 0.05 && ultimo.medidores[1] > 0.05);
  });

  test("pausing fades out over 10 ms and holds the position; a missing block plays silence", async () => {
    const quadros = 38400;
    // The signal is its own position: frame p carries 0.1 + p / 100000.
    const rampa = Array.from({ length: quadros }, (_, p) => 0.1 + p / 100000);
    const r = await pagina.evaluate((a) => tocar(a), {
      quadros,
      antes: [
        { tipo: "preparar", canais: 1, posicao: 0, geracao: 7 },
        { tipo: "parametros", v: vetor(1) },
        ...blocos(7, [rampa], 2400, 0, 9600, false),
        { tipo: "tocar", sim: true },
      ],
      // The blocks from 9600 come late; then a pause and a restart.
      em: [
        { t: 0.3, mensagens: blocos(7, [rampa], 2400, 9600, quadros) },
        { t: 0.4, mensagens: [{ tipo: "tocar", sim: false }] },
        { t: 0.6, mensagens: [{ tipo: "tocar", sim: true }] },
      ],
    });
    const E = r.esquerda, perto = (a, b, d = 2e-5) => Math.abs(a - b) <= d;
    // Fade in from the start, then the signal itself.
    assert.ok(perto(E[239], (rampa[239] * CENTRO * 240) / FADE), `${E[239]}`);
    assert.ok(perto(E[5000], rampa[5000] * CENTRO));
    // No block for 9600 until 0.3 s (14400): silence, and then it goes on from 9600.
    assert.ok(E.slice(9600, 14336).every((x) => x === 0));
    const volta = E.findIndex((x, i) => i > 9600 && x !== 0);
    assert.ok(volta >= 14336 && volta < 14400 + 20 * 128, String(volta));
    assert.ok(perto(E[volta + 10], rampa[9610] * CENTRO), `${E[volta + 10]} vs ${rampa[9610] * CENTRO}`);
    const posicao_em = (i) => 9600 + (i - volta);

    // Pause asked at 0.4 s (19200): from the first frame below the signal, 480 frames down to 0.
    const pausa = E.findIndex((x, i) => i > 19200 - 128 && !perto(x, rampa[posicao_em(i)] * CENTRO, 1e-4));
    assert.ok(pausa >= 19200 - 128 && pausa < 19200 + 20 * 128, String(pausa));
    for (const k of [0, 100, 240, 478]) {
      const g = 1 - (k + 1) / FADE;
      assert.ok(perto(E[pausa + k], rampa[posicao_em(pausa + k)] * CENTRO * g, 1e-4), `${k}: ${E[pausa + k]}`);
    }
    assert.ok(E.slice(pausa + FADE, 28800 - 128).every((x) => x === 0));
    // Playing again fades in from where the fade out stopped.
    // Playing again fades in from where the quantum that ended the fade left the position.
    const retoma = E.findIndex((x, i) => i > pausa + FADE && x !== 0);
    assert.ok(retoma >= 28800 - 128, String(retoma));
    const onde = posicao_em(Math.ceil((pausa + FADE) / 128) * 128);
    assert.ok(perto(E[retoma + 239], (rampa[onde + 239] * CENTRO * 240) / FADE, 1e-4), `${E[retoma + 239]}`);
    assert.ok(perto(E[retoma + FADE + 20], rampa[onde + FADE + 20] * CENTRO, 1e-4), `${E[retoma + FADE + 20]}`);
    // The panels: the position waited while blocks were missing and while paused.
    const parados = r.paineis.filter((m) => m.posicao === 9600);
    assert.ok(parados.length >= 1, JSON.stringify(r.paineis.map((m) => m.posicao)));
    assert.ok(r.paineis.every((m, i) => i === 0 || m.posicao >= r.paineis[i - 1].posicao));
  });

  test("a jump fades out, drops the old generation's blocks and fades in at the new position", async () => {
    const quadros = 19200;
    const r = await pagina.evaluate((a) => tocar(a), {
      quadros,
      antes: [
        { tipo: "preparar", canais: 1, posicao: 0, geracao: 1 },
        { tipo: "parametros", v: vetor(1) },
        ...blocos(1, [constante(quadros, 0.5)], 4800),
        { tipo: "tocar", sim: true },
      ],
      em: [
        {
          t: 0.1,
          mensagens: [
            { tipo: "pular", geracao: 2, posicao: 96000 },
            // Late blocks of the old generation are dropped; the new one's are kept.
            ...blocos(1, [constante(200000, 0.9)], 48000, 96000, 200000),
            ...blocos(2, [constante(200000, -0.25)], 4800, 96000, 200000),
          ],
        },
      ],
    });
    const E = r.esquerda, perto = (a, b, d = 2e-5) => Math.abs(a - b) <= d;
    const queda = E.findIndex((x, i) => i > 4800 - 128 && !perto(x, 0.5 * CENTRO));
    assert.ok(queda >= 4800 - 128 && queda < 4800 + 20 * 128, String(queda));
    for (const k of [0, 240, 478]) assert.ok(perto(E[queda + k], 0.5 * CENTRO * (1 - (k + 1) / FADE), 1e-4), `${k}`);
    // The fade out ends on a quantum; the new generation starts on the next frame, fading in.
    const fim = Math.ceil((queda + FADE) / 128) * 128;
    assert.ok(E.slice(queda + FADE, fim).every((x) => perto(x, 0, 1e-6)));
    assert.ok(perto(E[fim + 239], (-0.25 * CENTRO * 240) / FADE, 1e-4), `${E[fim + 239]}`);
    assert.ok(E.slice(fim + FADE, quadros).every((x) => perto(x, -0.25 * CENTRO)));
    const ultimo = r.paineis.at(-1);
    assert.equal(ultimo.geracao, 2);
    assert.equal(ultimo.posicao, 96000 + (r.paineis.length * 18 * 128 - fim));
  });

  test("fim fades out and ends the processor: nothing plays after it", async () => {
    const quadros = 14400;
    const r = await pagina.evaluate((a) => tocar(a), {
      quadros,
      paineis: 0,
      antes: [
        { tipo: "preparar", canais: 1, posicao: 0, geracao: 3 },
        { tipo: "parametros", v: vetor(1) },
        ...blocos(3, [constante(quadros, 0.5)], 4800),
        { tipo: "tocar", sim: true },
      ],
      em: [
        { t: 0.05, mensagens: [{ tipo: "fim" }] },
        { t: 0.15, mensagens: [{ tipo: "tocar", sim: true }] },
      ],
    });
    const E = r.esquerda, perto = (a, b, d = 2e-5) => Math.abs(a - b) <= d;
    const queda = E.findIndex((x, i) => i > 2400 - 128 && !perto(x, 0.5 * CENTRO));
    assert.ok(queda >= 2400 - 128 && queda < 2400 + 20 * 128, String(queda));
    assert.ok(perto(E[queda + 240], 0.5 * CENTRO * (1 - 241 / FADE), 1e-4), `${E[queda + 240]}`);
    assert.ok(E.slice(queda + FADE).every((x) => x === 0));
    // The panels stop with the processor.
    assert.ok(r.paineis.length < Math.floor(quadros / 128 / 18), String(r.paineis.length));
  });

  for (const [nome, mensagens, paineis] of [
    ["65 channels", [{ tipo: "preparar", canais: 65, posicao: 0, geracao: 1 }], 0],
    ["a block longer than 10 s", [
      { tipo: "preparar", canais: 1, posicao: 0, geracao: 1 },
      { tipo: "bloco", geracao: 1, inicio: 0, n: 480001, fim: true, faixas: [constante(480001, 0.5)] },
    ], 2],
    ["a block of another generation", [
      { tipo: "preparar", canais: 1, posicao: 0, geracao: 1 },
      { tipo: "bloco", geracao: 2, inicio: 0, n: 4608, fim: true, faixas: [constante(4608, 0.5)] },
    ], 2],
  ]) {
    test(`refuses ${nome}: silence, and the position waits`, async () => {
      const r = await pagina.evaluate((a) => tocar(a), {
        quadros: 2 * 18 * 128,
        paineis,
        antes: [...mensagens, { tipo: "parametros", v: vetor(1) }, { tipo: "tocar", sim: true }],
      });
      assert.ok(r.esquerda.every((x) => x === 0));
      assert.equal(r.paineis.length, paineis);
      assert.ok(r.paineis.every((m) => m.posicao === 0 && m.tocados === 0 && !m.acabou));
    });
  }

  test("after the last block the panel says acabou and the position stays at its end", async () => {
    const r = await pagina.evaluate((a) => tocar(a), {
      quadros: 3 * 18 * 128,
      antes: [
        { tipo: "preparar", canais: 1, posicao: 1000, geracao: 4 },
        { tipo: "parametros", v: vetor(1) },
        ...blocos(4, [constante(3000, 0.25)], 1000, 1000, 3000),
        { tipo: "tocar", sim: true },
      ],
    });
    assert.deepEqual(r.paineis.map((m) => [m.posicao, m.tocados, m.acabou]), [[3000, 2000, true], [3000, 2000, true], [3000, 2000, true]]);
    assert.ok(r.esquerda.slice(2000).every((x) => x === 0));
    assert.ok(Math.abs(r.esquerda[1500] - 0.25 * CENTRO) < 1e-6);
  });

  test("a new multitrack while playing keeps playing: it fades in from its start", async () => {
    const r = await pagina.evaluate((a) => tocar(a), {
      quadros: 9600,
      antes: [
        { tipo: "preparar", canais: 1, posicao: 0, geracao: 1 },
        { tipo: "parametros", v: vetor(1) },
        ...blocos(1, [constante(9600, 0.5)], 4800),
        { tipo: "tocar", sim: true },
      ],
      em: [{ t: 0.05, mensagens: [
        { tipo: "preparar", canais: 2, posicao: 500, geracao: 2 },
        { tipo: "parametros", v: vetor(2, { 1: { 2: 1 } }) },
        ...blocos(2, [constante(9600, -0.2), constante(9600, 0.9)], 9100, 500),
      ] }],
    });
    const E = r.esquerda;
    const novo = E.findIndex((x) => x < 0);
    assert.ok(novo >= 2400 - 128 && novo < 2400 + 20 * 128 && novo % 128 === 0, String(novo));
    assert.ok(Math.abs(E[novo + 239] - (-0.2 * CENTRO * 240) / FADE) < 1e-4, `${E[novo + 239]}`);
    assert.ok(Math.abs(E[novo + FADE + 10] + 0.2 * CENTRO) < 1e-5);  // channel 2 is muted
  });
});
