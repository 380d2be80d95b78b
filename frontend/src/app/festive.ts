/** 30 and 31 December and 1 and 2 January, by the local date. */
export function isFestive(date: Date): boolean {
  const month = date.getMonth();
  const day = date.getDate();
  return (month === 11 && day >= 30) || (month === 0 && day <= 2);
}
