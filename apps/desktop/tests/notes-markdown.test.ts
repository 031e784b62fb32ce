// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { Editor } from "@tiptap/core";
import { editorMarkdown, filterSlashItems, notesExtensions, notesInputRules, slashAt } from "../src/components/notes-editor/notes-editor";
import { mergeTexts } from "../src/lib/merge";

let editors: Editor[] = [];
afterEach(() => {
  editors.forEach((e) => e.destroy());
  editors = [];
});

function load(markdown: string): Editor {
  const editor = new Editor({ element: document.createElement("div"), extensions: notesExtensions(), enableInputRules: notesInputRules, content: markdown });
  editors.push(editor);
  return editor;
}
const roundTrip = (markdown: string) => editorMarkdown(load(markdown));

describe("Markdown through the editor and back", () => {
  it.each([
    ["headings", "# 一级\n\n## 二级\n\n### 三级"],
    ["paragraph with line breaks", "第一行\\\n第二行"],
    ["bold, italic, strike, code", "**粗体** *斜体* ~~删除~~ `代码`"],
    ["bullet list with levels", "- 一\n  - 二\n    - 三\n- 四"],
    ["numbered list", "1. 一\n2. 二\n3. 三"],
    ["task items, nested", "- [ ] 待办\n- [x] 完成\n  - [ ] 子项"],
    ["quote", "> 引用的话\n>\n> 第二段"],
    ["fenced code", "```js\nconst a = 1 < 2 && b > 3;\n```"],
    ["horizontal rule", "上\n\n---\n\n下"],
    ["link", "[文档](https://example.com/a)"],
    ["link equal to its address", "<https://example.com/a_b>"],
    ["angle brackets and ampersands in text", "a > b, 1 < 2, R&D, &amp;copy; &lt;div> &lt;/p>"],
    ["underscores inside words", "snake_case_name 和 *强调*"],
  ])("%s", (_name, markdown) => {
    expect(roundTrip(markdown)).toBe(markdown);
  });

  it.each([
    ["a table becomes its lines", "| a | b |\n|---|---|\n| 1 | 2 |", "| a | b |\\\n|---|---|\\\n| 1 | 2 |"],
    ["an image becomes its text linked", "![示意图](https://example.com/x.png)", "[示意图](https://example.com/x.png)"],
    ["an image without text", "![](https://example.com/x.png)", "[图片](https://example.com/x.png)"],
    ["single line breaks are kept", "第一行\n第二行", "第一行\\\n第二行"],
    ["tight bold between CJK letters", "这是**重点**内容", "这是**重点**内容"],
    ["an empty text", "", ""],
    ["plain text that looks like a list stays text", "1\\. 不是列表", "1\\. 不是列表"],
    ["a heading mark kept as text", "\\# 不是标题", "\\# 不是标题"],
  ])("%s", (_name, markdown, want) => {
    expect(roundTrip(markdown)).toBe(want);
  });

  it("protects typed text that would read back as structure", () => {
    for (const [typed, want] of [
      ["1. 一项", "1\\. 一项"],
      ["2) 一项", "2\\) 一项"],
      ["# 井号", "\\# 井号"],
      ["- 横线", "\\- 横线"],
      ["+ 加号", "\\+ 加号"],
      ["---", "\\---"],
      ["> 引用一句", "\\> 引用一句"],
      [">紧贴的尖括号", "\\>紧贴的尖括号"],
    ]) {
      const editor = load("");
      editor.commands.insertContent({ type: "text", text: typed });
      const saved = editorMarkdown(editor);
      expect(saved).toBe(want);
      expect(roundTrip(saved)).toBe(want);
      expect(load(saved).getText()).toBe(typed);
    }
    const editor = load("");
    editor.commands.insertContent([{ type: "text", text: "第一行" }, { type: "hardBreak" }, { type: "text", text: "1. 第二行" }]);
    expect(editorMarkdown(editor)).toBe("第一行\\\n1\\. 第二行");
  });

  it.each([
    ["这是**重点**", "这是**重点**"],
    ["1. 不是列表", "1\\. 不是列表"],
    ["# 不是标题", "\\# 不是标题"],
    ["看[文档](example.com)", "看[文档](https://example.com)"],
  ])("typing %j saves %j", (typed, want) => {
    const editor = load("");
    editor.commands.focus();
    for (const ch of typed) {
      const { from, to } = editor.state.selection;
      const handled = editor.view.someProp("handleTextInput", (f) => f(editor.view, from, to, ch, () => editor.state.tr.insertText(ch, from, to)));
      if (!handled) editor.view.dispatch(editor.state.tr.insertText(ch, from, to));
    }
    expect(editorMarkdown(editor)).toBe(want);
  });

  it("makes typed ** around a word bold at once", () => {
    const editor = load("");
    editor.commands.focus();
    for (const ch of "这是**重点**") {
      const { from, to } = editor.state.selection;
      const handled = editor.view.someProp("handleTextInput", (f) => f(editor.view, from, to, ch, () => editor.state.tr.insertText(ch, from, to)));
      if (!handled) editor.view.dispatch(editor.state.tr.insertText(ch, from, to));
    }
    expect(editorMarkdown(editor)).toBe("这是**重点**");
    expect(editor.getJSON().content?.[0].content?.[1]).toMatchObject({ text: "重点", marks: [{ type: "bold" }] });
  });
});

describe("slash menu", () => {
  it.each([
    ["", 7],
    ["bt", 1],
    ["标题", 2],
    ["list", 2],
    ["xyz", 0],
    [" DB ", 1],
  ])("query %j offers %i items", (query, n) => {
    expect(filterSlashItems(query)).toHaveLength(n);
  });

  it.each([
    ["/", true],
    ["文字 /bt", true],
    ["文字/bt", false],
    ["、", true],
    ["、xbt", true],
    ["中间、", false],
  ])("%j opens the menu: %s", (text, open) => {
    const editor = load("");
    editor.commands.insertContent(text);
    expect(slashAt(editor) !== null).toBe(open);
  });
});

describe("merging two windows' notes", () => {
  it("merges long notes edited at both ends without a table of their size", () => {
    const base = Array.from({ length: 20_000 }, (_, i) => `第 ${i} 行`);
    const ours = ["开头", ...base].join("\n");
    const theirs = [...base, "结尾"].join("\n");
    expect(mergeTexts(base.join("\n"), ours, theirs)).toBe(["开头", ...base, "结尾"].join("\n"));
    const rewritten = base.map((l) => `${l}！`);
    const both = mergeTexts(base.join("\n"), rewritten.join("\n"), [...base, "新"].join("\n"));
    expect(both.includes("第 19999 行！") && both.includes("新")).toBe(true);
  });

  it.each([
    ["both append", "a\nb", "a\nb\nmine", "a\nb\ntheirs", "a\nb\ntheirs\nmine"],
    ["different lines", "a\nb\nc", "A\nb\nc", "a\nb\nC", "A\nb\nC"],
    ["same change", "a", "b", "b", "b"],
    ["only theirs changed", "a", "a", "b", "b"],
    ["both edit one line", "a\nx\nb", "a\nmine\nb", "a\ntheirs\nb", "a\ntheirs\nmine\nb"],
    ["from empty notes", "", "mine", "theirs", "theirs\nmine"],
    ["theirs emptied, ours edited", "a", "ab", "", "ab"],
  ])("%s", (_name, base, ours, theirs, want) => {
    expect(mergeTexts(base, ours, theirs)).toBe(want);
  });
});
