// The demo's audio worklet: plays a multitrack, fed in blocks by the page, through the console
// mixer model of /mesa/qz-mesa.wasm. Messages on the port carry "tipo":
//   in:  wasm {bytes}, preparar {canais, posicao, geracao}, bloco {geracao, inicio, n, fim,
//        faixas}, pular {geracao, posicao}, parametros {v}, tocar {sim}, fim
//   out: pronto {taxa}, erro {texto}, painel {posicao, tocados, geracao, acabou, medidores,
//        dinamica} every 18 render quanta.
// A block of another generation is dropped. A frame with no block is played as silence and
// the position waits for it. Pausing, jumping and ending while playing fade out over 10 ms
// first; playing fades in.
const QUANTA_POR_PAINEL = 18;
const MAIS_CANAIS = 64;
const MAIOR_VETOR = 2 + MAIS_CANAIS * 16;
// Bounds on what the page may queue: one block, and every block waiting, in seconds.
const MAIOR_BLOCO_S = 10;
const MAIS_NA_FILA_S = 60;
const OBRIGATORIAS = [
  "qz_mesa_nova", "qz_mesa_zerar", "qz_mesa_sumir", "qz_mesa_surgir", "qz_mesa_sumiu", "qz_mesa_parametros",
  "qz_mesa_aplicar", "qz_mesa_entrada", "qz_mesa_processar", "qz_mesa_saida", "qz_mesa_medidores",
];

const inteiro = (v) => Number.isSafeInteger(v) && v >= 0;

class MesaDoDemo extends AudioWorkletProcessor {
  constructor() {
    super();
    this.x = null; // the module's exports
    this.carregando = false;
    this.adiadas = []; // messages that arrived while the module was being instantiated
    this.vetor = null;
    this.canais = 0;
    this.limpar(0, 0);
    this.tocando = false; // play asked for
    this.soando = false; // the mixer runs: playing, or fading out
    this.encerrar = false;
    this.encerrado = false;
    this.quanta = 0;
    this.tocados = 0;
    this.port.onmessage = (e) => this.receber(e.data);
  }

  limpar(geracao, posicao) {
    this.geracao = geracao;
    this.posicao = posicao;
    this.blocos = [];
    this.salto = null; // {geracao, posicao, blocos}: a jump waiting for the fade out
    this.fimEm = null; // end frame of the last block
    this.acabou = false;
  }

  receber(m) {
    if (!m || typeof m !== "object") return;
    if (this.carregando && m.tipo !== "wasm") {
      this.adiadas.push(m);
      return;
    }
    switch (m.tipo) {
      case "wasm": return this.instanciar(m.bytes);
      case "preparar": return this.preparar(m);
      case "bloco": return this.bloco(m);
      case "pular": return this.pular(m);
      case "parametros": return this.parametros(m.v);
      case "tocar": return this.tocar(m.sim === true);
      case "fim": return this.fim();
    }
  }

  instanciar(bytes) {
    this.carregando = true;
    let pedido;
    try {
      pedido = WebAssembly.instantiate(bytes, {});
    } catch (e) {
      pedido = Promise.reject(e);
    }
    pedido
      .then(({ instance }) => {
        const x = instance.exports;
        const falta = OBRIGATORIAS.filter((f) => typeof x[f] !== "function");
        if (!(x.memory instanceof WebAssembly.Memory)) falta.push("memory");
        if (falta.length) throw new Error(`the module lacks ${falta.join(", ")}`);
        this.x = x;
        this.vistas = null;
        if (this.canais) this.criar();
        this.port.postMessage({ tipo: "pronto", taxa: sampleRate });
      })
      .catch((e) => this.port.postMessage({ tipo: "erro", texto: String(e?.message ?? e) }))
      .finally(() => {
        this.carregando = false;
        const adiadas = this.adiadas;
        this.adiadas = [];
        for (const m of adiadas) this.receber(m);
      });
  }

  // A mixer for the current channel count, with the last parameters.
  criar() {
    if (!this.x.qz_mesa_nova(this.canais, sampleRate)) {
      this.canais = 0;
      return;
    }
    this.vistas = null;
    this.aplicar();
    this.medidores = new Float32Array(this.canais + 2);
    this.dinamica = typeof this.x.qz_mesa_dinamica === "function" ? new Float32Array(3 * this.canais) : null;
  }

  // Views on the module's memory; made again when the memory grew.
  ver() {
    const buf = this.x.memory.buffer;
    if (this.vistas && this.vistas.buf === buf) return this.vistas;
    const f = (p, n) => new Float32Array(buf, p, n);
    const entradas = [];
    for (let c = 0; c < this.canais; c++) entradas.push(f(this.x.qz_mesa_entrada(c), 128));
    this.vistas = {
      buf,
      entradas,
      esquerda: f(this.x.qz_mesa_saida(0), 128),
      direita: f(this.x.qz_mesa_saida(1), 128),
      medidores: f(this.x.qz_mesa_medidores(), this.canais + 2),
      dinamica: this.dinamica ? f(this.x.qz_mesa_dinamica(), 3 * this.canais) : null,
    };
    return this.vistas;
  }

  aplicar() {
    if (!this.x || !this.canais || !this.vetor) return;
    const p = this.x.qz_mesa_parametros(this.vetor.length);
    if (!p) return;
    new Float32Array(this.x.memory.buffer, p, this.vetor.length).set(this.vetor);
    this.x.qz_mesa_aplicar(this.vetor.length);
  }

  preparar({ canais, posicao, geracao }) {
    if (!Number.isInteger(canais) || canais < 1 || canais > MAIS_CANAIS || !inteiro(posicao)) return;
    this.limpar(geracao, posicao);
    this.canais = canais;
    this.tocados = 0;
    this.soando = false;
    if (!this.x) return;
    this.criar();
    // A new multitrack keeps the play state: it fades in when playing was asked for.
    this.tocar(this.tocando);
  }

  bloco({ geracao, inicio, n, fim, faixas }) {
    if (!this.canais || !inteiro(inicio) || !inteiro(n) || n > MAIOR_BLOCO_S * sampleRate) return;
    const fila = this.salto && geracao === this.salto.geracao ? this.salto.blocos
      : !this.salto && geracao === this.geracao ? this.blocos : null;
    if (!fila) return;
    const na_fila = fila.reduce((s, b) => s + b.n, 0);
    if (na_fila + n > MAIS_NA_FILA_S * sampleRate) return;
    const dados = [];
    for (let c = 0; c < this.canais; c++) {
      const f = Array.isArray(faixas) ? faixas[c] : null;
      dados.push(f instanceof Float32Array && f.length >= n ? f : null);
    }
    let i = fila.length;
    while (i > 0 && fila[i - 1].inicio > inicio) i--;
    fila.splice(i, 0, { inicio, n, dados });
    if (fim === true) {
      if (fila === this.blocos) this.fimEm = inicio + n;
      else this.salto.fimEm = inicio + n;
    }
  }

  pular({ geracao, posicao }) {
    if (!inteiro(posicao)) return;
    if (this.soando) {
      this.salto = { geracao, posicao, blocos: [], fimEm: null };
      this.x.qz_mesa_sumir();
    } else {
      this.limpar(geracao, posicao);
      if (this.x && this.canais) this.x.qz_mesa_zerar();
    }
  }

  parametros(v) {
    if (!Array.isArray(v) && !ArrayBuffer.isView(v)) return;
    this.vetor = Float32Array.from(Array.prototype.slice.call(v, 0, MAIOR_VETOR), Number);
    this.aplicar();
  }

  tocar(sim) {
    this.tocando = sim;
    if (!this.x || !this.canais || this.salto) return;
    if (sim) {
      this.x.qz_mesa_surgir();
      this.soando = true;
    } else if (this.soando) {
      this.x.qz_mesa_sumir();
    }
  }

  fim() {
    this.encerrar = true;
    if (this.soando) this.x.qz_mesa_sumir();
    else this.encerrado = true;
  }

  // Fills the module's inputs from the blocks at the position; the frames found.
  alimentar(v, n) {
    for (const e of v.entradas) e.fill(0);
    let feitos = 0;
    while (feitos < n) {
      const p = this.posicao + feitos;
      let b = null;
      for (const x of this.blocos) {
        if (x.inicio <= p && p < x.inicio + x.n) {
          b = x;
          break;
        }
      }
      if (!b) break;
      const de = p - b.inicio;
      const k = Math.min(n - feitos, b.n - de);
      for (let c = 0; c < this.canais; c++) {
        if (b.dados[c]) v.entradas[c].set(b.dados[c].subarray(de, de + k), feitos);
      }
      feitos += k;
    }
    return feitos;
  }

  process(_entradas, saidas) {
    const saida = saidas[0];
    for (const c of saida) c.fill(0);
    if (this.encerrado) return false;
    if (this.x && this.canais) {
      if (this.soando) this.tocar_quantum(saida);
      if (++this.quanta % QUANTA_POR_PAINEL === 0) this.painel();
    }
    return !this.encerrado;
  }

  tocar_quantum(saida) {
    const v = this.ver();
    const n = saida[0].length;
    const feitos = this.alimentar(v, n);
    this.x.qz_mesa_processar(n);
    const v2 = this.ver(); // processing may have grown the memory
    saida[0].set(v2.esquerda.subarray(0, n));
    if (saida[1]) saida[1].set(v2.direita.subarray(0, n));
    for (let i = 0; i < this.medidores.length; i++) this.medidores[i] = Math.max(this.medidores[i], v2.medidores[i]);
    if (this.dinamica) {
      for (let i = 0; i < this.dinamica.length; i++) this.dinamica[i] = Math.max(this.dinamica[i], v2.dinamica[i]);
    }
    this.posicao += feitos;
    this.tocados += feitos;
    while (this.blocos.length && this.blocos[0].inicio + this.blocos[0].n <= this.posicao) this.blocos.shift();
    if (this.fimEm !== null && this.posicao >= this.fimEm) this.acabou = true;
    if (!this.x.qz_mesa_sumiu()) return;
    this.soando = false;
    if (this.encerrar) {
      this.encerrado = true;
    } else if (this.salto) {
      const s = this.salto;
      this.limpar(s.geracao, s.posicao);
      this.blocos = s.blocos;
      this.fimEm = s.fimEm;
      this.x.qz_mesa_zerar();
      if (this.tocando) {
        this.x.qz_mesa_surgir();
        this.soando = true;
      }
    }
  }

  painel() {
    this.port.postMessage({
      tipo: "painel",
      posicao: this.posicao,
      tocados: this.tocados,
      geracao: this.geracao,
      acabou: this.acabou,
      medidores: Array.from(this.medidores),
      dinamica: this.dinamica ? Array.from(this.dinamica) : null,
    });
    this.medidores.fill(0);
    if (this.dinamica) this.dinamica.fill(0);
  }
}

registerProcessor("qz-mesa-do-demo", MesaDoDemo);
