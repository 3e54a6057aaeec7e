// minisign keys and signatures made with Node's own Ed25519 and BLAKE2b, for the tests:
//   node minisign.mjs chaves DIR             writes DIR/secreta.pem and prints the public key
//                                            (the minisign public key file as base64)
//   node minisign.mjs assinar DIR FILE ALG COMMENT
//                                            prints the signature file (ALG "ED": pre-hashed,
//                                            "Ed": the legacy form over the whole file)
import { generateKeyPairSync, createPrivateKey, createPublicKey, sign, createHash, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [modo, pasta, arquivo, alg, comentario] = process.argv.slice(2);
const cru = (chave) => Buffer.from(chave.export({ format: 'jwk' }).x, 'base64url');

if (modo === 'chaves') {
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  const id = randomBytes(8);
  writeFileSync(join(pasta, 'secreta.pem'), privateKey.export({ format: 'pem', type: 'pkcs8' }));
  writeFileSync(join(pasta, 'id'), id);
  const linha = Buffer.concat([Buffer.from('Ed'), id, cru(publicKey)]).toString('base64');
  const hexId = Buffer.from(id).reverse().toString('hex').toUpperCase();
  const texto = `untrusted comment: minisign public key: ${hexId}\n${linha}\n`;
  process.stdout.write(Buffer.from(texto).toString('base64'));
} else if (modo === 'assinar') {
  const secreta = createPrivateKey(readFileSync(join(pasta, 'secreta.pem')));
  const id = readFileSync(join(pasta, 'id'));
  const dados = readFileSync(arquivo);
  const mensagem = alg === 'ED' ? createHash('blake2b512').update(dados).digest() : dados;
  const assinatura = sign(null, mensagem, secreta);
  const global = sign(null, Buffer.concat([assinatura, Buffer.from(comentario)]), secreta);
  process.stdout.write(
    'untrusted comment: signature from minisign secret key\n' +
      Buffer.concat([Buffer.from(alg), id, assinatura]).toString('base64') + '\n' +
      `trusted comment: ${comentario}\n` + global.toString('base64') + '\n');
} else {
  throw new Error('mode: chaves or assinar');
}
