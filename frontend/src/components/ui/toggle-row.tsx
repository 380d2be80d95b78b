import * as ToggleGroupPrimitive from '@radix-ui/react-toggle-group';
import type { ReactNode } from 'react';
import { cn } from '@/lib/utils';

export interface ToggleOption<T extends string> {
  value: T;
  label: ReactNode;
  icon?: ReactNode;
}

export interface ToggleRowProps<T extends string> {
  value: T;
  options: ToggleOption<T>[];
  onValueChange: (value: T) => void;
  disabled?: boolean;
  className?: string;
  'aria-label'?: string;
}

/**
 * A single-choice row of toggles. One option always stays chosen: clicking the chosen one again
 * changes nothing (the primitive would otherwise report an empty value).
 */
export function ToggleRow<T extends string>({ value, options, onValueChange, disabled, className, ...rest }: ToggleRowProps<T>) {
  return (
    <ToggleGroupPrimitive.Root
      type="single"
      value={value}
      disabled={disabled}
      onValueChange={(next) => {
        if (next) onValueChange(next as T);
      }}
      className={cn('inline-flex w-full rounded-md border bg-muted/60 p-0.5 shadow-xs', className)}
      {...rest}
    >
      {options.map((option) => (
        <ToggleGroupPrimitive.Item
          key={option.value}
          value={option.value}
          className="inline-flex h-8 flex-1 items-center justify-center gap-1.5 rounded-[5px] px-2 text-sm font-medium text-muted-foreground transition-colors outline-none hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50 data-[state=on]:bg-background data-[state=on]:text-foreground data-[state=on]:shadow-sm [&_svg]:size-4"
        >
          {option.icon}
          {option.label}
        </ToggleGroupPrimitive.Item>
      ))}
    </ToggleGroupPrimitive.Root>
  );
}
