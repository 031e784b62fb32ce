// The onboarding guide's place, kept across reloads: the current step and
// the launch-at-login choice (null until the user touches it).

import { createStore } from "zustand/vanilla";

export const onboardingSteps = ["permissions", "speech", "llm", "system"] as const;
export type OnboardingStep = (typeof onboardingSteps)[number];

export interface OnboardingState {
  step: OnboardingStep;
  autostart: boolean | null;
}

export const onboardingKey = "kelvary.onboarding";
const version = 2;
const defaults = (): OnboardingState => ({ step: "permissions", autostart: null });

export function readOnboarding(text: string | null): OnboardingState {
  const out = defaults();
  if (!text) return out;
  try {
    const stored = JSON.parse(text) as { state?: Record<string, unknown>; version?: unknown };
    if (!stored || stored.version !== version || !stored.state || typeof stored.state !== "object") return out;
    const { step, autostart } = stored.state;
    if (typeof step === "string" && (onboardingSteps as readonly string[]).includes(step)) out.step = step as OnboardingStep;
    if (typeof autostart === "boolean") out.autostart = autostart;
  } catch {
    // Unreadable: the defaults.
  }
  return out;
}

function load(): OnboardingState {
  try {
    return readOnboarding(localStorage.getItem(onboardingKey));
  } catch {
    return defaults();
  }
}

export const onboardingStore = createStore<OnboardingState>(() => load());

onboardingStore.subscribe((state) => {
  try {
    localStorage.setItem(onboardingKey, JSON.stringify({ state: { step: state.step, autostart: state.autostart }, version }));
  } catch {
    // Only the place in the guide is lost.
  }
});

export const resetOnboarding = () => onboardingStore.setState(defaults());
