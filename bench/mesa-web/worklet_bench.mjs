// The demo worklet as the page runs it, in Node's V8: 16 tracks with every effect on, fed in
// one-second blocks, through qz-mesa.wasm. Prints the render time per 128-frame quantum and
// its share of the quantum's duration.
//   node worklet_bench.mjs <worklet-da-mesa.js> <qz-mesa.wasm>
import { readFile } from "node:fs/promises";
import { pathToFileURL } from "node:url";

const [worklet, wasm] = process.argv.slice(2);
const TAXA = 48000, FAIXAS = 16, QUANTA = 20000;

// The parts of an AudioWorkletGlobalScope the worklet uses.
let Classe;
const respostas = [];
globalThis.sampleRate = TAXA;
globalThis.AudioWorkletProcessor = class {
  constructor() {
    this.port = { postMessage: (m) => respostas.push(m), onmessage: null };
  }
};
globalThis.registerProcessor = (_nome, C) => (Classe = C);
await import(pathToFileURL(worklet).href);

const p = new Classe();
const enviar = (m) => p.port.onmessage({ data: m });
enviar({ tipo: "wasm", bytes: await readFile(wasm) });
while (!respostas.some((m) => m.tipo === "pronto")) await new Promise((r) => setTimeout(r, 5));

const v = [0, 0];
for (let c = 0; c < FAIXAS; c++) v.push(0, -1 + (2 * c) / FAIXAS, 0, 0, 80, 2, 1500, -3, 1.5, 1, -20, 3, 5, 100, 0, 0);
enviar({ tipo: "preparar", canais: FAIXAS, posicao: 0, geracao: 1 });
enviar({ tipo: "parametros", v });
const faixa = (c, de) => Float32Array.from({ length: TAXA }, (_, i) => 0.5 * Math.sin(0.01 * (de + i) * (c + 1)));
let alimentado = 0;
const alimentar = () => {
  const faixas = Array.from({ length: FAIXAS }, (_, c) => faixa(c, alimentado));
  enviar({ tipo: "bloco", geracao: 1, inicio: alimentado, n: TAXA, fim: false, faixas });
  alimentado += TAXA;
};
alimentar();
alimentar();
enviar({ tipo: "tocar", sim: true });

const saida = [[new Float32Array(128), new Float32Array(128)]];
for (let i = 0; i < 2000; i++) p.process([], saida); // warm up the JIT
let gasto = 0;
for (let i = 0; i < QUANTA; i++) {
  if (p.posicao + TAXA > alimentado) alimentar(); // feeding is the page's work, not timed
  const t = process.hrtime.bigint();
  p.process([], saida);
  gasto += Number(process.hrtime.bigint() - t);
}
const porQuantum = gasto / QUANTA / 1e3;
const duracao = (128 / TAXA) * 1e6;
console.log(`worklet, ${FAIXAS} tracks: ${porQuantum.toFixed(1)} us per quantum, ${((100 * porQuantum) / duracao).toFixed(1)} % of its ${duracao.toFixed(0)} us`);
if (!(p.posicao > 0)) throw new Error("the worklet played nothing");
