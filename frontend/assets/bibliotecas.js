// The page's side of the native bridge: commands and events through the window shell's
// injected interface (window.__qz), when there is one.
export function invoke(nome, args = {}) {
  const ponte = window.__qz;
  if (!ponte) return Promise.reject("QZ Control native side is not available");
  return ponte.invoke(nome, args);
}

// Resolves with the function that stops listening.
export function ouvir(evento, f) {
  const ponte = window.__qz;
  return ponte ? ponte.listen(evento, f) : Promise.resolve(() => {});
}

export const Canal = (aoReceber) => new window.__qz.Channel(aoReceber);
