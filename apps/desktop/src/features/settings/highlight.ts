// The settings row named by the page's `item` parameter scrolls to the middle
// of the view and flashes once.

import { createContext, useContext, useEffect, useState, type RefObject } from "react";

export const HighlightContext = createContext<{ item: string | undefined; token: number }>({ item: undefined, token: 0 });

export function useSettingsHighlight(item: string | undefined, ref: RefObject<HTMLElement | null>): boolean {
  const target = useContext(HighlightContext);
  const [flashing, setFlashing] = useState(false);
  const hit = item !== undefined && target.item === item;
  useEffect(() => {
    if (!hit) return;
    ref.current?.scrollIntoView?.({ block: "center" });
    setFlashing(true);
    const timer = setTimeout(() => setFlashing(false), 1200);
    return () => clearTimeout(timer);
  }, [hit, target.token, ref]);
  return flashing;
}
