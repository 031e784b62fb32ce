// Speakers in the transcript: the menu that names or merges one, and the
// strip of unnamed speakers with the model's guesses.

import { useState } from "react";
import type { MeetingDetail, Segment, Speaker, SpeakerGuess, TranscriptView } from "../../api/types";
import { Button, IconButton } from "../../components/button";
import { ConfirmDialog } from "../../components/dialog";
import { Icon } from "../../components/icons";
import { Popover } from "../../components/menu";
import { useMergeSpeakers, useRenameSpeaker } from "../../features/meetings/mutations";
import { RefChips, SpeakerAvatar } from "../../features/meetings/sentence";

// ---- speakers -----------------------------------------------------------------------

export function SpeakerMenu({ speaker, speakers, segments, attendees, offerGuess, onGuess, versionId, meetingId, trigger }: {
  speaker: Speaker;
  speakers: Speaker[];
  segments: Segment[];
  attendees: string[];
  offerGuess: boolean;
  onGuess: () => void;
  versionId: string;
  meetingId: string;
  trigger: React.ReactElement<Record<string, unknown>>;
}) {
  const rename = useRenameSpeaker();
  const merge = useMergeSpeakers();
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<"rename" | "merge">("rename");
  const [text, setText] = useState("");
  const [confirm, setConfirm] = useState<Speaker | null>(null);
  const others = speakers.filter((s) => s.index !== speaker.index);
  const namedNames = new Set(speakers.filter((s) => s.named).map((s) => s.name));
  const typed = text.trim();
  const candidates = [...new Set(attendees)].filter((a) => !namedNames.has(a) && (typed === "" || a.includes(typed)));
  const exact = others.find((s) => s.name === typed);
  const canName = typed !== "" && !namedNames.has(typed) && !candidates.includes(typed) && !exact;
  const close = () => setOpen(false);
  const doRename = (name: string) => {
    close();
    rename.mutate({ meetingId, versionId, index: speaker.index, name });
  };
  const askMerge = (into: Speaker) => {
    close();
    setConfirm(into);
  };
  const count = segments.filter((s) => s.speaker === speaker.index).length;
  return (
    <>
      <Popover
        open={open}
        onOpenChange={(next) => {
          setOpen(next);
          if (next) {
            setMode("rename");
            setText("");
          }
        }}
        trigger={trigger}
        label={`重命名 ${speaker.name}`}
        width={240}
      >
        {mode === "rename" ? (
          <div className="speaker-menu">
            <input
              className="text-input full"
              maxLength={20}
              placeholder="输入姓名"
              aria-label="输入姓名"
              value={text}
              autoFocus
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.nativeEvent.isComposing) {
                  if (exact) askMerge(exact);
                  else if (canName || candidates.includes(typed)) doRename(typed);
                }
              }}
            />
            <div role="listbox" aria-label="说话人姓名" className="speaker-options">
              {candidates.length > 0 && !exact ? <div className="menu-heading">参会人</div> : null}
              {exact
                ? null
                : candidates.map((name) => (
                    <button key={name} type="button" role="option" aria-selected={false} className="menu-item" onClick={() => doRename(name)}>
                      <span className="menu-label">{name}</span>
                    </button>
                  ))}
              {canName ? (
                <button type="button" role="option" aria-selected={false} className="menu-item" onClick={() => doRename(typed)}>
                  <span className="menu-label">命名为「{typed}」</span>
                </button>
              ) : null}
              {exact ? (
                <button type="button" role="option" aria-selected={false} className="menu-item" onClick={() => askMerge(exact)}>
                  <span className="menu-label">合并到「{exact.name}」</span>
                </button>
              ) : null}
              {typed === "" && offerGuess ? (
                <button
                  type="button"
                  role="option"
                  aria-selected={false}
                  className="menu-item"
                  onClick={() => {
                    close();
                    onGuess();
                  }}
                >
                  <Icon name="wand" size={14} />
                  <span className="menu-label">推断姓名</span>
                </button>
              ) : null}
              {typed === "" && others.length > 0 ? (
                <>
                  <div className="menu-sep" />
                  <button type="button" role="option" aria-selected={false} className="menu-item" onClick={() => setMode("merge")}>
                    <span className="menu-label">合并到其他说话人</span>
                  </button>
                </>
              ) : null}
            </div>
          </div>
        ) : (
          <div
            className="speaker-menu"
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                e.stopPropagation();
                setMode("rename");
              }
            }}
          >
            <button type="button" className="link-button" onClick={() => setMode("rename")}>
              <Icon name="back" size={14} /> 合并到
            </button>
            <div role="listbox" aria-label="合并到" className="speaker-options">
              {others.map((s) => (
                <button key={s.index} type="button" role="option" aria-selected={false} className="menu-item" onClick={() => askMerge(s)}>
                  <SpeakerAvatar index={s.index} name={s.name} size={16} />
                  <span className="menu-label">{s.name}</span>
                </button>
              ))}
            </div>
          </div>
        )}
      </Popover>
      <ConfirmDialog
        open={confirm !== null}
        onOpenChange={(o) => !o && setConfirm(null)}
        title="合并说话人"
        description={confirm ? `「${speaker.name}」的 ${count} 句将并入「${confirm.name}」，无法撤销` : undefined}
        confirmLabel="合并"
        onConfirm={() => {
          if (confirm) merge.mutate({ meetingId, versionId, from: speaker.index, into: confirm.index });
          setConfirm(null);
        }}
      />
    </>
  );
}

// ---- above the list: unnamed speakers and corrections ---------------------------------------

export function UnnamedSpeakers({ meetingId, transcript, detail, guessing, guesses, error, onGuess, onHide, skipped, onSkip }: {
  meetingId: string;
  transcript: TranscriptView;
  detail: MeetingDetail;
  guessing: boolean;
  guesses: SpeakerGuess[] | null;
  error: string | null;
  onGuess: () => void;
  onHide: () => void;
  skipped: Set<number>;
  onSkip: (index: number) => void;
}) {
  const rename = useRenameSpeaker();
  const unnamed = transcript.speakers.filter((s) => !s.named);
  if (unnamed.length === 0 || !transcript.versionId) return null;
  const shown = (guesses ?? []).filter((g) => !skipped.has(g.index) && unnamed.some((s) => s.index === g.index));
  return (
    <section className="unnamed" aria-label="未命名说话人">
      <div className="unnamed-head">
        <span className="muted">未命名</span>
        {unnamed.map((s) => (
          <SpeakerMenu
            key={s.index}
            speaker={s}
            speakers={transcript.speakers}
            segments={transcript.segments}
            attendees={detail.attendees}
            offerGuess
            onGuess={onGuess}
            versionId={transcript.versionId!}
            meetingId={meetingId}
            trigger={
              <button type="button" className="speaker-pill" aria-label={`${s.name}，重命名或合并`}>
                <SpeakerAvatar index={s.index} name={s.name} size={16} />
                {s.name}
              </button>
            }
          />
        ))}
        <span className="fill" />
        {guesses ? (
          <IconButton label="收起" size="small" onClick={onHide}>
            <Icon name="up" size={14} />
          </IconButton>
        ) : (
          <Button variant="ghost" className="sm" icon={<Icon name="wand" size={14} />} loading={guessing} onClick={onGuess}>
            {guessing ? "正在推断" : "推断姓名"}
          </Button>
        )}
      </div>
      {error ? <p className="inline-error">{error}</p> : null}
      {guesses && guesses.length === 0 ? <p className="muted">无法推断：对话中没有称呼</p> : null}
      {shown.map((g) => {
        const speaker = transcript.speakers.find((s) => s.index === g.index)!;
        const evidence = g.evidence ? transcript.segments.find((s) => s.id === g.evidence!.segmentId) : undefined;
        return (
          <div key={g.index} className="guess">
            <SpeakerAvatar index={g.index} name={speaker.name} />
            <div className="guess-body">
              <div>
                {speaker.name} 可能是 <b>{g.name}</b>
              </div>
              <div className="muted small">{g.reason}</div>
              {evidence && g.evidence ? (
                <div className="small">
                  「{evidence.text}」<RefChips refs={[g.evidence]} />
                </div>
              ) : null}
            </div>
            <Button variant="ghost" className="sm" onClick={() => onSkip(g.index)}>
              忽略
            </Button>
            <Button variant="outline" className="sm" onClick={() => rename.mutate({ meetingId, versionId: transcript.versionId!, index: g.index, name: g.name })}>
              采用
            </Button>
          </div>
        );
      })}
    </section>
  );
}
