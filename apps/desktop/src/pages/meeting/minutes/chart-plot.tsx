// The two chart drawings, loaded only when a chart block is drawn: bars or
// lines over a category axis, and a donut with its legend.

import { Bar, BarChart, CartesianGrid, Cell, LabelList, Line, LineChart, Pie, PieChart, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";
import type { Block } from "../../../api/types";
import { chartRows, pieSlices, seriesColors, showValueLabels, valueLabel, withUnit } from "../../../features/meetings/assembly";

type Chart = Extract<Block, { type: "chart" }>;

const reduced = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

function ChartTooltip({ active, payload, label, chart }: { active?: boolean; payload?: { name?: string; value?: unknown; color?: string }[]; label?: string; chart: Chart }) {
  if (!active || !payload) return null;
  return (
    <div className="chart-tooltip">
      <div className="chart-tooltip-label">{label}</div>
      {payload.map((p, i) => (
        <div key={i} className="chart-tooltip-row">
          <span className="swatch-dot" style={{ background: p.color }} />
          <span>{p.name}</span>
          <span className="tabular">{typeof p.value === "number" ? withUnit(p.value, chart.unit) : "—"}</span>
        </div>
      ))}
    </div>
  );
}

export function CartesianPlot({ chart }: { chart: Chart }) {
  const rows = chartRows(chart);
  const colors = seriesColors(chart.series.length, chart.kind === "line" ? "line" : "bar");
  const labels = showValueLabels(chart);
  const line = chart.kind === "line";
  const animate = !reduced();
  const margin = { top: 22, right: line ? 20 : 8, bottom: 0, left: labels ? (line ? 20 : 8) : 0 };
  const axis = (
    <>
      <CartesianGrid vertical={false} stroke="var(--border)" />
      <XAxis dataKey="label" interval="preserveStartEnd" tick={{ fontSize: 12, fill: "var(--muted-fg)" }} tickMargin={8} axisLine={false} tickLine={false} />
      <YAxis hide={labels} width={36} tick={{ fontSize: 11, fill: "var(--muted-fg)" }} axisLine={false} tickLine={false} />
      <Tooltip content={<ChartTooltip chart={chart} />} cursor={{ fill: "var(--secondary)" }} />
    </>
  );
  return (
    <div className="chart-plot">
      {chart.series.length > 1 ? (
        <div className="chart-legend">
          {chart.series.map((s, i) => (
            <span key={i}>
              <span className="swatch-dot" style={{ background: colors[i] }} />
              {s.name}
            </span>
          ))}
        </div>
      ) : null}
      <ResponsiveContainer width="100%" height={240}>
        {line ? (
          <LineChart data={rows} margin={margin}>
            {axis}
            {chart.series.map((s, i) => (
              <Line key={i} type="linear" dataKey={`s${i}`} name={s.name} stroke={colors[i]} strokeWidth={2} connectNulls dot={{ r: 3.5, fill: colors[i] }} activeDot={{ r: 4.5 }} isAnimationActive={animate} animationDuration={420} animationEasing="ease-out">
                {labels ? <LabelList dataKey={`s${i}`} position="top" offset={8} fontSize={11} fill="var(--second-fg)" formatter={(v: unknown) => (typeof v === "number" ? valueLabel(v, chart.unit) : "")} /> : null}
              </Line>
            ))}
          </LineChart>
        ) : (
          <BarChart data={rows} margin={margin} barCategoryGap="24%" barGap={6}>
            {axis}
            {chart.series.map((s, i) => (
              <Bar key={i} dataKey={`s${i}`} name={s.name} fill={colors[i]} radius={[3, 3, 0, 0]} maxBarSize={40} isAnimationActive={animate} animationDuration={420} animationEasing="ease-out">
                {labels ? <LabelList dataKey={`s${i}`} position="top" offset={8} fontSize={11} fill="var(--second-fg)" formatter={(v: unknown) => (typeof v === "number" ? valueLabel(v, chart.unit) : "")} /> : null}
              </Bar>
            ))}
          </BarChart>
        )}
      </ResponsiveContainer>
    </div>
  );
}

export function DonutPlot({ chart }: { chart: Chart }) {
  const slices = pieSlices(chart);
  const total = slices.reduce((a, s) => a + s.value, 0);
  const percent = chart.unit === "%";
  return (
    <div className="donut">
      <div className="donut-plot">
        <ResponsiveContainer width="100%" height={200}>
          <PieChart>
            <Pie
              data={slices}
              dataKey="value"
              nameKey="label"
              innerRadius="62%"
              outerRadius="96%"
              startAngle={90}
              endAngle={-270}
              paddingAngle={slices.length > 1 ? 1.5 : 0}
              cornerRadius={2}
              stroke="none"
              isAnimationActive={!reduced()}
              animationDuration={420}
              animationEasing="ease-out"
            >
              {slices.map((s, i) => (
                <Cell key={i} fill={s.color} />
              ))}
            </Pie>
          </PieChart>
        </ResponsiveContainer>
        {percent ? null : (
          <div className="donut-centre">
            <b className="tabular">{withUnit(total, null)}</b>
            {chart.unit ? <span className="muted">{chart.unit}</span> : null}
          </div>
        )}
      </div>
      <ul className="donut-legend">
        {slices.map((s, i) => (
          <li key={i}>
            <span className="swatch-dot" style={{ background: s.color }} />
            <span className="label">{s.label}</span>
            <span className="tabular">{withUnit(s.value, chart.unit)}</span>
            {percent ? null : <span className="muted tabular">{s.share}%</span>}
          </li>
        ))}
      </ul>
    </div>
  );
}

export default { CartesianPlot, DonutPlot };
