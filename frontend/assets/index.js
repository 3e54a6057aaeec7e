import { invoke } from "./bibliotecas.js";

const raiz = document.getElementById("root");
const tela = document.createElement("main");
tela.className = "qz-inicio";
tela.innerHTML =
  '<h1>QZ Control</h1><p class="qz-sub">As telas das mesas ainda estão por vir.</p><p class="qz-estado"></p>';
raiz.appendChild(tela);
window.__qzBootMounted = true;

invoke("studio_disponivel")
  .then((sim) => {
    tela.querySelector(".qz-estado").textContent = sim ? "Studio disponível." : "Studio indisponível.";
  })
  .catch(() => {});
