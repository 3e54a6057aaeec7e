// The MP3 block decoder /mesa/qz-mp3.wasm the build makes, in headless Chromium: it instantiates
// with no imports, and decodes a lame-made file in blocks and at a seek to the samples of the
// program's native reader (QZ_MP3_REFERENCIA).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import http from "node:http";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const GERADO = process.env.QZ_FRONTEND_GERADO;
const REFERENCIA = process.env.QZ_MP3_REFERENCIA;
const CHROMIUM = process.env.QZ_CHROMIUM || "/usr/bin/chromium";
const EXPORTS = ["qz_mp3_abrir", "qz_mp3_entrada", "qz_mp3_fechar", "qz_mp3_ler", "qz_mp3_memoria", "qz_mp3_quadros", "qz_mp3_taxa"];

let navegador, pagina, temporaria, servidor;
before(async () => {
  assert.ok(GERADO && REFERENCIA, "QZ_FRONTEND_GERADO and QZ_MP3_REFERENCIA must be set");
  temporaria = await mkdtemp(path.join(os.tmpdir(), "qz-mp3-"));
  navegador = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
  servidor = http.createServer(async (pedido, resposta) => {
    const caminho = new URL(pedido.url, "http://x").pathname;
    if (caminho === "/") {
      resposta.writeHead(200, { "content-type": "text/html" });
      return resposta.end("<!doctype html><title>mp3</title>");
    }
    try {
      if (caminho !== "/mesa/qz-mp3.wasm") throw new Error("not served");
      const corpo = await readFile(path.join(GERADO, "mesa", "qz-mp3.wasm"));
      resposta.writeHead(200, { "content-type": "application/wasm" });
      resposta.end(corpo);
    } catch {
      resposta.writeHead(404);
      resposta.end();
    }
  });
  await new Promise((r) => servidor.listen(0, "127.0.0.1", r));
  pagina = await (await navegador.newContext()).newPage();
  await pagina.goto(`http://127.0.0.1:${servidor.address().port}/`);
});
after(async () => {
  await navegador?.close();
  servidor?.close();
  if (temporaria) await rm(temporaria, { recursive: true, force: true });
});

// A 16-bit stereo WAV: a tone per channel under a burst of noise every quarter second.
function wavComTransientes(taxa, segundos) {
  const n = taxa * segundos;
  const b = Buffer.alloc(44 + n * 4);
  b.write("RIFF", 0); b.writeUInt32LE(36 + n * 4, 4); b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(2, 22); b.writeUInt32LE(taxa, 24);
  b.writeUInt32LE(taxa * 4, 28); b.writeUInt16LE(4, 32); b.writeUInt16LE(16, 34); b.write("data", 36); b.writeUInt32LE(n * 4, 40);
  let semente = 12345;
  const ruido = () => ((semente = (semente * 1103515245 + 12345) % 2147483648) / 1073741824 - 1);
  for (let i = 0; i < n; i++) {
    const rajada = i % (taxa / 4) < 600 ? 0.6 : 0.01;
    for (let c = 0; c < 2; c++) {
      const v = rajada * ruido() + 0.2 * Math.sin((2 * Math.PI * (440 + 560 * c) * i) / taxa);
      b.writeInt16LE(Math.round(Math.max(-1, Math.min(1, v)) * 32000), 44 + i * 4 + c * 2);
    }
  }
  return b;
}

const executar = (argv) => execFileSync(argv[0], argv.slice(1), { timeout: 60000, stdio: ["ignore", "pipe", "pipe"] });

test("qz-mp3.wasm imports nothing and decodes a lame file in blocks as the native reader", async (t) => {
  const wav = path.join(temporaria, "fonte.wav");
  const mp3 = path.join(temporaria, "fonte.mp3");
  const ref = path.join(temporaria, "referencia.f32");
  // Two tones with noise bursts (lame codes the attacks in short blocks), joint stereo VBR.
  await writeFile(wav, wavComTransientes(48000, 2));
  executar(["lame", "--quiet", "-m", "j", "-V", "2", wav, mp3]);
  const [total, taxa] = executar([REFERENCIA, mp3, ref]).toString().trim().split(" ").map(Number);
  const esperado = new Float32Array((await readFile(ref)).buffer.slice(0));
  assert.equal(esperado.length, total);

  const bytes = Array.from(await readFile(mp3));
  const r = await pagina.evaluate(async (arquivo) => {
    const wasm = await (await fetch("/mesa/qz-mp3.wasm")).arrayBuffer();
    const modulo = await WebAssembly.compile(wasm);
    const { exports: e } = await WebAssembly.instantiate(modulo, {});
    // Bytes that are no MP3, and a length beyond the room asked for, are refused.
    const texto = e.qz_mp3_entrada(4000);
    new Uint8Array(e.memory.buffer, texto, 4000).fill(97);
    const recusas = [e.qz_mp3_abrir(4000), e.qz_mp3_abrir(4001), e.qz_mp3_quadros(), e.qz_mp3_entrada(0)];
    const u8 = e.qz_mp3_entrada(arquivo.length);
    new Uint8Array(e.memory.buffer, u8, arquivo.length).set(arquivo);
    const aberto = e.qz_mp3_abrir(arquivo.length);
    const quadros = e.qz_mp3_quadros();
    const taxa = e.qz_mp3_taxa();
    const ler = (posicao, n) => {
      const p = e.qz_mp3_memoria(n);
      const lidos = e.qz_mp3_ler(posicao, n);
      return { lidos, amostras: Array.from(new Float32Array(e.memory.buffer, p, n)) };
    };
    // The whole file in blocks of 4800 frames, then a read far back (a seek) and one past the end.
    const sequencia = [];
    for (let p = 0; p < quadros; p += 4800) sequencia.push(...ler(p, 4800).amostras);
    const busca = ler(12345, 3000);
    const alem = ler(quadros + 10, 64);
    const grande = e.qz_mp3_memoria(48001);
    e.qz_mp3_fechar();
    return {
      importacoes: WebAssembly.Module.imports(modulo).length,
      exportacoes: WebAssembly.Module.exports(modulo).map((x) => `${x.kind}:${x.name}`).sort(),
      recusas, aberto, quadros, taxa, sequencia, busca, alem, grande,
      fechado: e.qz_mp3_quadros(),
    };
  }, bytes);

  assert.equal(r.importacoes, 0);
  assert.deepEqual(r.exportacoes, ["memory:memory", ...EXPORTS.map((f) => `function:${f}`)].sort());
  assert.deepEqual(r.recusas, [0, -1, 0, 0]);
  assert.equal(r.aberto, 1);
  assert.equal(r.taxa, taxa);
  assert.equal(r.quadros, total);
  let maior = 0;
  for (let i = 0; i < total; i++) maior = Math.max(maior, Math.abs(r.sequencia[i] - esperado[i]));
  t.diagnostic(`largest difference from the native reader: ${maior}`);
  assert.ok(maior < 1e-4, `largest difference ${maior}`);
  for (let i = 0; i < 3000; i++) assert.equal(r.busca.amostras[i], r.sequencia[12345 + i], `seek, sample ${i}`);
  assert.equal(r.alem.lidos, 64);
  assert.ok(r.alem.amostras.every((x) => x === 0));
  assert.equal(r.grande, 0);
  assert.equal(r.fechado, 0);
});
