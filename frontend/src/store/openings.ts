/**
 * The openings of a panel's store. Each panel that is shown opens its store
 * afresh; answers and events that arrive for an opening that has since ended
 * (the panel went away, or was shown again) are dropped.
 */
export interface Openings<F> {
  /** Starts a new opening, which ends the one before; gives its token. */
  begin(): number;
  /** Ends the opening `token`; says whether it was still the current one. */
  end(token: number): boolean;
  /** The token of the current opening. */
  current(): number;
  /** `set` for what belongs to the opening `token`; once it is no longer current, a no-op. */
  setFor(token: number): (fields: Partial<F>) => void;
  /** `setFor` the current opening: what an action started now may apply. */
  setForCurrent(): (fields: Partial<F>) => void;
}

export function openings<F>(set: (fields: Partial<F>) => void): Openings<F> {
  let opening = 0;
  const setFor = (token: number) => (fields: Partial<F>) => {
    if (token === opening) set(fields);
  };
  return {
    begin: () => (opening += 1),
    end: (token) => {
      if (token !== opening) return false;
      opening += 1;
      return true;
    },
    current: () => opening,
    setFor,
    setForCurrent: () => setFor(opening),
  };
}
