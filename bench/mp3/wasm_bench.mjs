// qz-mp3.wasm as the page runs it, in headless Chromium: a 3-minute 48 kHz stereo MP3 (lame,
// 192 kbit/s, made here by sox and lame) read whole in blocks of 48000 mono samples, nine rounds,
// each timed in the page. With a second module (an earlier build, say), both run in turns in the
// same page, the order turning from one round to the next, and the second's figures and ours
// over them are printed too.
//   node wasm_bench.mjs <qz-mp3.wasm> [<other qz-mp3.wasm>]
// Uses the page tests' npm project (frontend/tests, playwright-core) and /usr/bin/chromium
// (QZ_CHROMIUM).
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const raiz = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const { chromium } = createRequire(path.join(raiz, "frontend/tests/package.json"))("playwright-core");
const modulos = process.argv.slice(2);
if (modulos.length < 1 || modulos.length > 2) throw new Error("usage: node wasm_bench.mjs <qz-mp3.wasm> [<other>]");
const RODADAS = 9, SEGUNDOS = 180, BLOCO = 48000;

const pasta = await mkdtemp(path.join(os.tmpdir(), "qz-bench-mp3-wasm-"));
const navegador = await chromium.launch({
  executablePath: process.env.QZ_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
});
try {
  const wav = path.join(pasta, "fonte.wav"), mp3 = path.join(pasta, "fonte.mp3");
  const executar = (argv) => execFileSync(argv[0], argv.slice(1), { timeout: 120000, stdio: ["ignore", "pipe", "pipe"] });
  executar(["sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", `${SEGUNDOS}`, "pinknoise", "synth",
    `${SEGUNDOS}`, "sine", "amod", "440", "gain", "-8"]);
  executar(["lame", "--quiet", "-b", "192", wav, mp3]);
  const arquivo = Array.from(await readFile(mp3));
  const binarios = await Promise.all(modulos.map(async (m) => Array.from(await readFile(m))));

  const pagina = await (await navegador.newContext()).newPage();
  await pagina.setContent("<!doctype html><title>qz-mp3 bench</title>");
  // Each module gets its own instance holding the file; a round reads it whole, from the start.
  const tempos = await pagina.evaluate(async ({ binarios, arquivo, RODADAS, BLOCO }) => {
    const instancias = [];
    for (const b of binarios) {
      const { instance } = await WebAssembly.instantiate(new Uint8Array(b), {});
      const e = instance.exports;
      const p = e.qz_mp3_entrada(arquivo.length);
      new Uint8Array(e.memory.buffer, p, arquivo.length).set(arquivo);
      if (e.qz_mp3_abrir(arquivo.length) !== 1) throw new Error("the module did not open the file");
      if (!e.qz_mp3_memoria(BLOCO)) throw new Error("no room for a block");
      instancias.push(e);
    }
    const ler = (e) => {
      const t0 = performance.now();
      const total = e.qz_mp3_quadros();
      for (let p = 0; p < total; p += BLOCO) e.qz_mp3_ler(p, BLOCO);
      return performance.now() - t0;
    };
    instancias.forEach(ler); // the compilers' tiers settle
    const r = instancias.map(() => []);
    for (let k = 0; k < RODADAS; k++)
      for (let j = 0; j < instancias.length; j++) {
        const qual = (j + k) % instancias.length;
        r[qual].push(ler(instancias[qual]));
      }
    return r;
  }, { binarios, arquivo, RODADAS, BLOCO });

  const mediana = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const resumo = (v) => `${Math.min(...v).toFixed(0)} ms least, ${mediana(v).toFixed(0)} ms median`;
  console.log(`qz-mp3.wasm in Chromium, ${SEGUNDOS} s of 48 kHz stereo at 192 kbit/s in blocks of ${BLOCO}:`);
  modulos.forEach((m, i) => console.log(`  ${m}: ${resumo(tempos[i])} (${(SEGUNDOS * 1000 / Math.min(...tempos[i])).toFixed(0)}x real time)`));
  if (tempos.length === 2) {
    const razoes = tempos[0].map((t, i) => t / tempos[1][i]);
    console.log(`  first over second: ${(Math.min(...tempos[0]) / Math.min(...tempos[1])).toFixed(3)} (least over least), ${mediana(razoes).toFixed(3)} (median of the rounds)`);
  }
} finally {
  await navegador.close();
  await rm(pasta, { recursive: true, force: true });
}
