import { useCallback } from "react";
import { backTargets } from "../router/memory";
import { useRouter } from "../router/router";
import { splitLocation } from "../router/routes";

/** Goes back to where the current meeting or thread page was opened from. */
export function useGoBack(fallback = "/"): () => void {
  const router = useRouter();
  return useCallback(() => {
    const path = splitLocation(router.state.location).path;
    router.navigate(backTargets.get(path) ?? fallback);
  }, [router, fallback]);
}
