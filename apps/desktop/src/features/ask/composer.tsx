// The box a question is typed into: it grows with the text, keeps its draft,
// sends on Enter and stops the answer being streamed.

import { useEffect, useLayoutEffect, useRef } from "react";
import type { ReactNode } from "react";
import { IconButton } from "../../components/button";
import { Icon } from "../../components/icons";
import { maxQuestionChars } from "./logic";
import { useDraft } from "./state";
import { useSharedLayout } from "../../lib/shared-layout";

export interface ComposerProps {
  draftKey: string;
  label: string;
  placeholder: string;
  minRows?: number;
  answering?: boolean;
  pending?: boolean;
  disabled?: boolean;
  suggestion?: string;
  onAcceptSuggestion?: () => void;
  onSubmit: (text: string) => void;
  onStop?: () => void;
  leading?: ReactNode;
  trailing?: ReactNode;
  /** Composers with the same id move into each other's place across a page change. */
  layoutId?: string;
}

// The layout id of a composer that went away holding the focus: the one that
// takes its place (the conversation's, after a first question) takes the focus
// too, unless the user has put it somewhere else meanwhile.
let focusHandedOff: string | null = null;

export function Composer(p: ComposerProps) {
  const [text, setText] = useDraft(p.draftKey);
  const form = useRef<HTMLFormElement>(null);
  useSharedLayout(form, p.layoutId);
  const area = useRef<HTMLTextAreaElement>(null);
  const composing = useRef(false);
  const suggestion = !text && !p.answering ? p.suggestion : undefined;
  const layoutId = p.layoutId;
  useLayoutEffect(() => {
    const el = area.current;
    if (layoutId && focusHandedOff === layoutId) {
      focusHandedOff = null;
      const active = document.activeElement;
      if (el && (!active || active === document.body)) el.focus({ preventScroll: true });
    }
    return () => {
      if (layoutId && el && document.activeElement === el) focusHandedOff = layoutId;
    };
  }, [layoutId]);
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, Math.min(200, window.innerHeight * 0.33))}px`;
  }, [text]);
  const submit = () => {
    if (p.answering || p.disabled) return;
    p.onSubmit(text);
  };
  return (
    <form
      ref={form}
      className="ask-composer"
      data-layout-id={p.layoutId}
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <textarea
        ref={area}
        aria-label={p.label}
        aria-description={suggestion ? `按 Tab 填入建议的问题：${suggestion}` : undefined}
        placeholder={suggestion ?? p.placeholder}
        rows={p.minRows ?? 1}
        maxLength={maxQuestionChars}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
        onKeyDown={(e) => {
          if (composing.current || e.nativeEvent.isComposing) return;
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            submit();
          } else if (e.key === "Escape" && p.answering) {
            e.preventDefault();
            p.onStop?.();
          } else if (e.key === "Tab" && suggestion && !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey) {
            e.preventDefault();
            setText(suggestion);
            p.onAcceptSuggestion?.();
          }
        }}
      />
      <div className="ask-composer-bar">
        {p.leading}
        <div className="fill" />
        {p.trailing}
        {p.answering ? (
          <IconButton label="停止回答" variant="outline" onClick={() => p.onStop?.()}>
            <Icon name="stop" />
          </IconButton>
        ) : (
          <IconButton
            label="发送"
            variant="primary"
            type="submit"
            aria-disabled={!text.trim() || p.pending || p.disabled}
            loading={p.pending}
          >
            <Icon name="up" />
          </IconButton>
        )}
      </div>
    </form>
  );
}
