// The server-state cache of one window and its defaults: nothing goes stale
// by age; pushed events and mutations refresh it.

import { MutationCache, QueryClient, type InvalidateOptions, type InvalidateQueryFilters, type Mutation } from "@tanstack/react-query";
import { ApiError } from "../api/client";
import { reportMutationError } from "./mutations";

export const retryDelays = { base: 1000, max: 30000 };

export function shouldRetry(failureCount: number, error: unknown): boolean {
  return error instanceof ApiError && error.code === "offline" && failureCount < 3;
}

export function retryDelay(attempt: number): number {
  return Math.min(retryDelays.base * 2 ** attempt, retryDelays.max);
}

/**
 * A change must never be lost, as nothing goes stale by age: a query whose
 * first read is under way when it is invalidated would keep that read's
 * answer, asked before the change, as current (the library joins the read
 * in flight and clears the mark when it answers). Such a query is
 * invalidated again once that read has answered; callers do not wait for
 * that, so a read that never answers holds up nothing else.
 */
class ChangeKeepingClient extends QueryClient {
  override invalidateQueries(filters?: InvalidateQueryFilters, options?: InvalidateOptions): Promise<void> {
    for (const query of this.getQueryCache().findAll(filters)) {
      if (query.state.data !== undefined || query.state.fetchStatus !== "fetching") continue;
      const answered = query.promise;
      if (!answered) continue;
      // Runs after the library has stored the answer: its own handler was attached first.
      answered.then(
        () => super.invalidateQueries({ queryKey: query.queryKey, exact: true, refetchType: filters?.refetchType }, options),
        // A failed or cancelled read leaves no answer to keep.
        () => undefined,
      );
    }
    return super.invalidateQueries(filters, options);
  }
}

export function createQueryClient(): QueryClient {
  const mutationCache = new MutationCache({
    onError: (error, variables, _context, mutation) =>
      reportMutationError(client, error, variables, mutation as Mutation<unknown, unknown, unknown, unknown>),
  });
  const client: QueryClient = new ChangeKeepingClient({
    mutationCache,
    defaultOptions: {
      queries: {
        networkMode: "always",
        staleTime: Infinity,
        gcTime: 600_000,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        retry: shouldRetry,
        retryDelay,
      },
      mutations: {
        networkMode: "always",
        retry: false,
      },
    },
  });
  return client;
}

/** The window's one cache. */
export const queryClient = createQueryClient();
