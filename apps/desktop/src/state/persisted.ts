// Interface state saved in the web view's local storage as
// {"state": …, "version": n}. A stored version other than the current one is
// migrated and written back; otherwise the stored fields lie over the defaults.

import { createStore, type StoreApi } from "zustand/vanilla";

export interface VersionedOptions<S> {
  key: string;
  version: number;
  defaults: S;
  migrate?: (state: unknown, fromVersion: number) => S;
}

function storage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function readVersioned<S extends object>(options: VersionedOptions<S>): S {
  const store = storage();
  const text = store?.getItem(options.key);
  if (!text) return options.defaults;
  let stored: { state?: unknown; version?: unknown };
  try {
    stored = JSON.parse(text);
  } catch {
    return options.defaults;
  }
  if (!stored || typeof stored !== "object") return options.defaults;
  const version = typeof stored.version === "number" ? stored.version : 0;
  if (version !== options.version) {
    const migrated = options.migrate ? options.migrate(stored.state, version) : options.defaults;
    const state = overDefaults(options.defaults, migrated);
    writeVersioned(options, state);
    return state;
  }
  return overDefaults(options.defaults, stored.state);
}

const kindOf = (value: unknown) => (value === null ? "null" : Array.isArray(value) ? "array" : typeof value);

/** Stored fields of the default's kind lie over the defaults; anything else is dropped. */
export function overDefaults<S extends object>(defaults: S, stored: unknown): S {
  const out = { ...defaults };
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return out;
  for (const key of Object.keys(defaults) as (keyof S)[]) {
    const value = (stored as Record<string, unknown>)[key as string];
    if (value !== undefined && kindOf(value) === kindOf(defaults[key])) out[key] = value as S[keyof S];
  }
  return out;
}

export function writeVersioned<S>(options: VersionedOptions<S>, state: S): void {
  try {
    storage()?.setItem(options.key, JSON.stringify({ state, version: options.version }));
  } catch {
    // A full or blocked storage only loses the remembered layout.
  }
}

/** A store of plain data whose every change is written at once. */
export function createVersionedStore<S extends object>(options: VersionedOptions<S>): StoreApi<S> {
  const store = createStore<S>(() => readVersioned(options));
  store.subscribe((state) => writeVersioned(options, pickData(state, options.defaults)));
  return store;
}

function pickData<S extends object>(state: S, defaults: S): S {
  const out = {} as S;
  for (const key of Object.keys(defaults) as (keyof S)[]) out[key] = state[key];
  return out;
}
