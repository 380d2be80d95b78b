import { MinusIcon, PlusIcon } from 'lucide-react';
import { useEffect, useId, useState, type KeyboardEvent } from 'react';
import { useT } from '@/lib/i18n';
import { cn } from '@/lib/utils';

/** `value` kept within [min, max] (either bound may be absent) and made a whole number. */
export function clampNumber(value: number, min?: number, max?: number): number {
  let result = Math.round(value);
  if (max !== undefined && result > max) result = max;
  if (min !== undefined && result < min) result = min;
  return result;
}

/**
 * What a typed text commits to: digits only (no thousands separators) read as a whole number and
 * clamped; anything unreadable keeps the previous value.
 */
export function parseTyped(text: string, previous: number, min?: number, max?: number): number {
  const trimmed = text.trim();
  if (!/^-?\d+$/.test(trimmed)) return previous;
  return clampNumber(Number(trimmed), min, max);
}

export interface NumberFieldProps {
  value: number;
  onChange: (value: number) => void;
  min?: number;
  max?: number;
  step?: number;
  disabled?: boolean;
  id?: string;
  className?: string;
  'aria-label'?: string;
}

/** A whole-number field with step buttons; typed values are clamped when committed (blur or Enter). */
export function NumberField({ value, onChange, min, max, step = 1, disabled, id, className, ...rest }: NumberFieldProps) {
  const t = useT();
  const ownId = useId();
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);

  const commit = (next: number) => {
    const clamped = clampNumber(next, min, max);
    setText(String(clamped));
    if (clamped !== value) onChange(clamped);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') commit(parseTyped(text, value, min, max));
    else if (event.key === 'ArrowUp') {
      event.preventDefault();
      commit(value + step);
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      commit(value - step);
    }
  };
  const stepButton = 'flex h-full w-8 items-center justify-center text-muted-foreground transition-colors outline-none hover:bg-accent hover:text-foreground focus-visible:bg-accent disabled:pointer-events-none disabled:opacity-40';
  return (
    <div
      className={cn(
        'flex h-9 w-full items-stretch overflow-hidden rounded-md border border-input bg-background/60 shadow-xs focus-within:border-ring focus-within:ring-[3px] focus-within:ring-ring/50',
        disabled && 'opacity-50',
        className,
      )}
    >
      <button
        type="button"
        tabIndex={-1}
        aria-label={t('common.decrease')}
        className={cn(stepButton, 'border-r')}
        disabled={disabled || (min !== undefined && value <= min)}
        onClick={() => commit(value - step)}
      >
        <MinusIcon className="size-3.5" />
      </button>
      <input
        id={id ?? ownId}
        type="text"
        inputMode="numeric"
        role="spinbutton"
        aria-valuenow={value}
        aria-valuemin={min}
        aria-valuemax={max}
        disabled={disabled}
        value={text}
        onChange={(event) => setText(event.target.value)}
        onBlur={() => commit(parseTyped(text, value, min, max))}
        onKeyDown={onKeyDown}
        className="w-full min-w-0 bg-transparent px-2 text-center text-sm tabular-nums outline-none"
        {...rest}
      />
      <button
        type="button"
        tabIndex={-1}
        aria-label={t('common.increase')}
        className={cn(stepButton, 'border-l')}
        disabled={disabled || (max !== undefined && value >= max)}
        onClick={() => commit(value + step)}
      >
        <PlusIcon className="size-3.5" />
      </button>
    </div>
  );
}
