// Loads a screen module on first use and renders its component; a failed load shows the
// error text in place of the screen.
import { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

export function lazy<P extends object>(load: () => Promise<ComponentType<P>>) {
  let cached: ComponentType<P> | null = null;
  return function Lazy(props: P) {
    const [C, setC] = useState<ComponentType<P> | null>(() => cached);
    const [error, setError] = useState<string | null>(null);
    useEffect(() => {
      if (C) return;
      load()
        .then((c) => {
          cached = c;
          setC(() => c);
        })
        .catch((e) => setError(String(e)));
    }, []);
    if (error) return <pre class="error">{error}</pre>;
    return C ? <C {...props} /> : <div class="hint">Loading…</div>;
  };
}
