// An independent reader and writer of the secure store file, for the tests:
//   node cofre.mjs abrir SEED FILE    prints the plaintext
//   node cofre.mjs selar SEED FILE    seals standard input into FILE
// SEED is the 32-byte seed as URL-safe base64 without padding.
import { readFileSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';

const [modo, semente64, arquivo] = process.argv.slice(2);
const semente = Buffer.from(semente64, 'base64url');
if (semente.length !== 32) throw new Error('the seed must be 32 bytes');
const texto = (s) => new TextEncoder().encode(s);
const chave = hkdf(sha256, semente, texto('qz-mixer-vaults-pepper-lines-k7'), texto('qz-vault-drawer-k3'), 32);

if (modo === 'abrir') {
  const dados = readFileSync(arquivo);
  const aberto = xchacha20poly1305(chave, dados.subarray(0, 24)).decrypt(dados.subarray(24));
  process.stdout.write(Buffer.from(aberto));
} else if (modo === 'selar') {
  const nonce = randomBytes(24);
  const selado = xchacha20poly1305(chave, nonce).encrypt(readFileSync(0));
  writeFileSync(arquivo, Buffer.concat([nonce, Buffer.from(selado)]));
} else {
  throw new Error('mode: abrir or selar');
}
