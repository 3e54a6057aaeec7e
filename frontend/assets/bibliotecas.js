// The page's side of the native bridge: commands and events through the window shell's
// injected interface (window.__qz), when there is one.
export function invoke(nome, args = {}) {
  const ponte = window.__qz;
  if (!ponte) return Promise.reject("QZ Control native side is not available");
  return ponte.invoke(nome, args);
}

export function ouvir(evento, f) {
  const ponte = window.__qz;
  return ponte ? ponte.listen(evento, f) : () => {};
}
